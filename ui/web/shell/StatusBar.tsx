// The 36-pixel line at the bottom: scan, indexing, or the index state and background passes.
import { CheckCircle2, Loader2 } from "lucide-react";
import { useEffect, useState } from "react";
import { isDesktop, unsubscribe } from "../bridge/bridge";
import { onCaptionProgress, onFaceProgress, onOcrProgress, onSpeechProgress } from "../bridge/events";
import { useStore, useTranslator } from "../store/StoreProvider";
import { indexFill, PASS_ORDER, passProgress, passShown, scanFill, statusBusy, type Passes } from "./statusLogic";

export function StatusBar() {
  const { scanning, scanProgress, indexing, indexProgress, indexed } = useStore();
  const t = useTranslator();
  const [passes, setPasses] = useState<Passes>({ speech: null, caption: null, ocr: null, face: null });

  useEffect(() => {
    if (!isDesktop()) return;
    const subs = [
      onSpeechProgress((p) => setPasses((s) => ({ ...s, speech: passProgress(p) }))),
      onCaptionProgress((p) => setPasses((s) => ({ ...s, caption: passProgress(p) }))),
      onOcrProgress((p) => setPasses((s) => ({ ...s, ocr: passProgress(p) }))),
      onFaceProgress((p) => setPasses((s) => ({ ...s, face: passProgress(p) }))),
    ];
    return () => subs.forEach(unsubscribe);
  }, []);

  let left;
  if (scanning) {
    left = (
      <div className="status-mode" data-mode="scanning">
        <Loader2 size={13} className="animate-spin status-spinner" />
        <span>
          {t("status.scanning")} <b className="tabular">{scanProgress?.done ?? 0}</b>
          {scanProgress && scanProgress.total ? <span className="tabular"> / {scanProgress.total}</span> : null}
        </span>
        <div className="status-bar-track">
          <div className="status-bar-fill" style={{ width: `${scanFill(scanProgress)}%` }} />
        </div>
      </div>
    );
  } else if (indexing) {
    const fill = indexFill(indexProgress);
    left = (
      <div className="status-mode" data-mode="indexing">
        <Loader2 size={13} className="animate-spin status-spinner" />
        <span>
          {t("status.indexing")}{" "}
          {indexProgress && indexProgress.total ? (
            <span className="tabular">
              <b>{indexProgress.done}</b> / {indexProgress.total} {t("library.framesUnit")}
            </span>
          ) : (
            <span className="status-faint">{t("status.preparing")}</span>
          )}
        </span>
        <div className="status-bar-track">
          {fill === null ? (
            <div className="status-bar-pulse animate-pulse" />
          ) : (
            <div className="status-bar-fill" style={{ width: `${fill}%` }} />
          )}
        </div>
        {indexProgress?.file ? (
          <span className="status-file" title={indexProgress.file}>
            {indexProgress.file}
          </span>
        ) : null}
      </div>
    );
  } else {
    left = (
      <div className="status-mode" data-mode={indexed ? "indexed" : "ready"}>
        <CheckCircle2 size={13} className={indexed ? "status-ok" : "status-faint"} />
        <span>{indexed ? t("status.indexUpToDate") : t("status.ready")}</span>
        {PASS_ORDER.map(({ id, key }) => {
          const p = passes[id];
          if (!p) return null;
          return (
            <span
              key={id}
              className="status-pass"
              data-pass={id}
              title={id === "speech" && "file" in p ? String(p.file ?? "") : undefined}
            >
              <Loader2 size={11} className="animate-spin" />
              {t(key)} <b className="tabular">{passShown(id, p)}</b>
              <span className="tabular"> / {p.total}</span>
            </span>
          );
        })}
      </div>
    );
  }

  const busy = statusBusy(scanning, indexing, passes);
  return (
    <footer className="status">
      {left}
      <span className="status-gap" />
      <span className="status-badge">
        <span className="dot-live" data-active={busy ? "" : undefined} />
        {t("common.localOffline")}
      </span>
    </footer>
  );
}
