// The dialog that turns a written script into a rough cut.
import { Loader2, Sparkles } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { splitScriptLines } from "../store/script";
import { useStore, useTranslator } from "../store/StoreProvider";
import { Button } from "../theme/controls";

const FOCUS_DELAY_MS = 120;

export function ScriptDialog() {
  const { scriptOpen, setScriptOpen, assembling, assemblyProgress, assembleScript } = useStore();
  const t = useTranslator();
  const [text, setText] = useState("");
  const area = useRef<HTMLTextAreaElement>(null);
  const count = splitScriptLines(text).length;

  useEffect(() => {
    if (!scriptOpen) return;
    const focus = setTimeout(() => area.current?.focus(), FOCUS_DELAY_MS);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !assembling) setScriptOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => {
      clearTimeout(focus);
      window.removeEventListener("keydown", onKey);
    };
  }, [scriptOpen, assembling, setScriptOpen]);

  if (!scriptOpen) return null;
  const close = () => {
    if (!assembling) setScriptOpen(false);
  };
  const canAssemble = count > 0 && !assembling;
  return (
    <div
      className="script-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div className="script-card animate-fade-up" role="dialog" aria-modal="true" aria-label={t("script.title")}>
        <div className="script-head">
          <div className="script-icon">
            <Sparkles size={16} />
          </div>
          <div>
            <div className="script-title">{t("script.title")}</div>
            <div className="script-sub">{t("script.subtitle")}</div>
          </div>
        </div>
        <textarea
          ref={area}
          className="script-text"
          value={text}
          spellCheck={false}
          placeholder={t("script.placeholder")}
          onChange={(e) => setText(e.target.value)}
        />
        <div className="script-row">
          <button type="button" className="script-example" onClick={() => setText(t("script.exampleScript"))}>
            {t("script.useExample")}
          </button>
          <span className="script-gap" />
          {count > 0 ? <span className="script-count tabular">{t("script.shotsCount", { n: count })}</span> : null}
          <Button variant="ghost" onClick={close}>
            {t("common.cancel")}
          </Button>
          <Button
            variant="primary"
            aria-disabled={!canAssemble}
            onClick={() => {
              if (canAssemble) void assembleScript(text);
            }}
          >
            {assembling ? <Loader2 size={14} className="animate-spin" /> : <Sparkles size={14} />}
            {!assembling
              ? t("script.assemble")
              : assemblyProgress && assemblyProgress.total > 1
                ? t("script.matchingProgress", { done: assemblyProgress.done, n: assemblyProgress.total })
                : t("script.matching")}
          </Button>
        </div>
      </div>
    </div>
  );
}
