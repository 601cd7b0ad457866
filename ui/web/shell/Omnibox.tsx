// The search box of the header, its example descriptions and the Script button.
import { ScrollText, Search, Sparkles, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useStore, useTranslator } from "../store/StoreProvider";
import { platformSuffix, searchShortcutLabel } from "../text/translate";

export const EXAMPLES = [
  "aerial view of a coastline",
  "a city street at night with neon lights",
  "golden hour close-up",
  "snowy mountains",
  "a person giving a speech",
  "ocean waves breaking on the beach",
];
export const SEARCH_DEBOUNCE_MS = 280;

/** The placeholder's short form: its first part up to the ellipsis, without the example. */
export function shortPlaceholder(text: string): string {
  const cut = text.indexOf("…");
  return cut > 0 ? text.slice(0, cut + 1) : text;
}

let measureCanvas: HTMLCanvasElement | null = null;
function textWidth(text: string, font: string): number {
  measureCanvas ??= document.createElement("canvas");
  const ctx = measureCanvas.getContext("2d");
  if (!ctx) return 0;
  ctx.font = font;
  return ctx.measureText(text).width;
}

/** The placeholder that fits the field: the whole text, else its short form, so that it never
 * stops mid-word. */
function useFittingPlaceholder(input: React.RefObject<HTMLInputElement | null>, text: string): string {
  const [fits, setFits] = useState(true);
  useEffect(() => {
    const el = input.current;
    if (!el) return;
    const check = () => {
      const cs = getComputedStyle(el);
      const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      setFits(room <= 0 || textWidth(text, `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`) <= room);
    };
    check();
    const ro = new ResizeObserver(check);
    ro.observe(el);
    return () => ro.disconnect();
  }, [input, text]);
  return fits ? text : shortPlaceholder(text);
}
const BLUR_DELAY_MS = 150;

export function Omnibox() {
  const { query, setQuery, runSearch, clearSearch, screen, setScreen, setScriptOpen } = useStore();
  const t = useTranslator();
  const input = useRef<HTMLInputElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const blurTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [focused, setFocused] = useState(false);
  const placeholder = useFittingPlaceholder(input, t("omni.placeholder"));

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === "k" || e.key === "K")) {
        e.preventDefault();
        input.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
      if (blurTimer.current) clearTimeout(blurTimer.current);
    },
    [],
  );

  const onType = (text: string) => {
    setQuery(text);
    if (text.trim() !== "" && screen !== "library") setScreen("library");
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      void runSearch(text);
    }, SEARCH_DEBOUNCE_MS);
  };
  const cancelPending = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };

  return (
    <div className="omni-wrap">
      <div className="omni" data-focused={focused}>
        <Search size={15} className="omni-icon" />
        <input
          ref={input}
          className="omni-input"
          value={query}
          placeholder={placeholder}
          aria-label={t("omni.placeholder")}
          spellCheck={false}
          onChange={(e) => onType(e.target.value)}
          onFocus={() => {
            if (blurTimer.current) clearTimeout(blurTimer.current);
            setFocused(true);
          }}
          onBlur={() => {
            blurTimer.current = setTimeout(() => setFocused(false), BLUR_DELAY_MS);
          }}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              input.current?.blur();
              cancelPending();
              clearSearch();
            }
          }}
        />
        {query !== "" ? (
          <button
            type="button"
            className="omni-clear"
            aria-label={t("omni.clear")}
            onMouseDown={(e) => {
              e.preventDefault();
              cancelPending();
              clearSearch();
            }}
          >
            <X size={11} />
          </button>
        ) : (
          <kbd className="omni-kbd">{searchShortcutLabel(platformSuffix)}</kbd>
        )}
        <button
          type="button"
          className="omni-script"
          title={t("omni.scriptTip")}
          onMouseDown={(e) => {
            e.preventDefault();
            setScriptOpen(true);
          }}
        >
          <ScrollText size={13} />
          {t("omni.script")}
        </button>
      </div>
      {focused && query === "" ? (
        <div className="omni-panel animate-fade-up">
          <div className="section-label">{t("search.tryDescribe")}</div>
          <div className="omni-examples">
            {EXAMPLES.map((ex) => (
              <button
                key={ex}
                type="button"
                className="omni-example transition"
                onMouseDown={(e) => {
                  e.preventDefault();
                  cancelPending();
                  if (screen !== "library") setScreen("library");
                  void runSearch(ex);
                }}
              >
                {ex}
              </button>
            ))}
          </div>
          <div className="omni-foot">
            <Sparkles size={12} />
            <span>{t("omni.localHint")}</span>
          </div>
        </div>
      ) : null}
    </div>
  );
}
