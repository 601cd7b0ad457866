// Pure helpers of the sharing page: time labels, link targets and the language choice.

export interface Hit {
  file: string;
  thumb?: string;
  image?: boolean;
  start: number;
  end: number;
  name?: string;
  speech?: string | null;
  caption?: string | null;
  folder?: string;
}

// Whole seconds as m:ss without an hour part (4530 → "75:30").
export function clock(seconds: number): string {
  const s = Math.round(Math.max(0, seconds || 0));
  const m = Math.floor(s / 60);
  const r = s % 60;
  return `${m}:${r < 10 ? "0" : ""}${r}`;
}

export const thumbUrl = (h: Hit) => "/t/" + encodeURIComponent(h.thumb || "");
export const mediaUrl = (h: Hit) => "/m/" + encodeURIComponent(h.file);
export const playUrl = (h: Hit) => `${mediaUrl(h)}#t=${h.start.toFixed(2)},${h.end.toFixed(2)}`;
export const fileUrl = (h: Hit) => "/d/" + encodeURIComponent(h.file);
export const clipUrl = (h: Hit) => `${fileUrl(h)}?start=${h.start.toFixed(3)}&end=${h.end.toFixed(3)}`;

// The quoted speech, else the caption, else the folder.
export function cardSub(h: Hit): string {
  if (h.speech) return `\u201c${h.speech}\u201d`;
  return h.caption || h.folder || "";
}

export function viewerSub(h: Hit): string {
  const parts: string[] = [];
  if (h.speech) parts.push(`\u201c${h.speech}\u201d`);
  if (h.caption) parts.push(h.caption);
  return parts.join(" \u00b7 ");
}

// The `lang` parameter, else the browser's language, else "en"; two lower-case letters.
export function pickLanguage(search: string, browser: string | undefined): string {
  const fromUrl = new URLSearchParams(search).get("lang");
  return (fromUrl || browser || "en").slice(0, 2).toLowerCase();
}

export function translator(tables: Record<string, Record<string, string>>, lang: string) {
  const table = tables[lang] || tables.en;
  return (key: string) => table[key] ?? tables.en[key] ?? key;
}
