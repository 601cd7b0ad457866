// Text lookup: the chosen language's dictionary, then English, then the key itself; "{name}"
// placeholders are filled from values.
import { en } from "./en";
import { zhCN } from "./zh-CN";
import { es } from "./es";
import { de } from "./de";

export type LangId = "en" | "zh-CN" | "es" | "de";
export type TextValues = Record<string, string | number>;

export const dictionaries: Record<LangId, Record<string, string>> = { en, "zh-CN": zhCN, es, de };

export const interfaceLanguages: readonly { id: LangId; label: string }[] = [
  { id: "en", label: "English" },
  { id: "zh-CN", label: "简体中文" },
  { id: "es", label: "Español" },
  { id: "de", label: "Deutsch" },
];

function valueText(v: string | number): string {
  // Numbers in plain decimal form, never grouped ("1204", not "1,204").
  return typeof v === "number" ? String(v) : v;
}

export function translate(lang: string, key: string, values?: TextValues): string {
  const dict = Object.prototype.hasOwnProperty.call(dictionaries, lang) ? dictionaries[lang as LangId] : en;
  let text = dict[key] ?? en[key] ?? key;
  if (values) {
    for (const [name, v] of Object.entries(values)) {
      // split/join, not String.replace: a "$" in a file name must stay as it reads.
      text = text.split("{" + name + "}").join(valueText(v));
    }
  }
  return text;
}

export function systemLanguage(tag?: string | null): LangId {
  const reported = tag ?? (typeof navigator !== "undefined" ? navigator.language : undefined);
  const t = (reported || "en").toLowerCase();
  if (t.startsWith("zh")) return "zh-CN";
  if (t.startsWith("es")) return "es";
  if (t.startsWith("de")) return "de";
  return "en";
}

export type Platform = "mac" | "win" | "linux";

/** The platform whose wording the texts use: what the desktop bridge reports, else what the
 * user agent names. */
export function platformSuffixFor(userAgent: string, reported?: unknown): Platform {
  if (reported === "mac" || reported === "win" || reported === "linux") return reported;
  if (/Mac|iPhone|iPad/.test(userAgent)) return "mac";
  if (/Windows|Win64|Win32/.test(userAgent)) return "win";
  if (/Linux|X11|CrOS|BSD/.test(userAgent)) return "linux";
  return "win";
}

export const platformSuffix: Platform = platformSuffixFor(
  typeof navigator !== "undefined" ? navigator.userAgent : "",
  typeof window !== "undefined" ? window.__TOLVANE_IPC__?.platform : undefined,
);

/** The shortcut that focuses the search box, as the platform writes it. */
export const searchShortcutLabel = (p: Platform) => (p === "mac" ? "⌘K" : "Ctrl K");
