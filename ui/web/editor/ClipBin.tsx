// The editor's left column: the clip bin, the shots the cut is made from. Double click
// previews a shot, the remove button takes it out of the cut. It also keeps the marks of the
// project's media files that are gone from disk.
import { ArrowLeft, X } from "lucide-react";
import { useEffect, useMemo, useRef } from "react";
import { mediaUrl } from "../bridge/bridge";
import { useAppStore, useStoreValue, useTranslator } from "../store/StoreProvider";
import { Button } from "../theme/controls";
import { formatClock, previewFromHit } from "../theme/format";
import { missingMedia } from "./handover";
import type { TimelineClip } from "./project";
import { useWindowed } from "./useWindowed";
import "./roughcut.css";

const ROW = 60; // 48 px thumbnail and its padding
const CHECK_DELAY_MS = 300;

/** Asks which of the cut's files are gone whenever the set of files changes. */
function useMissingMediaCheck(paths: string[]) {
  const a = useAppStore().actions;
  const key = useMemo(() => Array.from(new Set(paths)).sort().join("\n"), [paths]);
  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      missingMedia(key ? key.split("\n") : []).then(
        (gone) => live && a.setMissingMedia(gone),
        (e) => console.error("media check failed", e),
      );
    }, CHECK_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [key, a]);
}

export function ClipBin({ clips }: { clips: TimelineClip[] }) {
  const t = useTranslator();
  const a = useAppStore().actions;
  const bin = useStoreValue((s) => s.bin);
  const missing = useStoreValue((s) => s.missingMedia);
  const paths = useMemo(() => bin.map((b) => b.path).concat(clips.map((c) => c.path)), [bin, clips]);
  useMissingMediaCheck(paths);
  const box = useRef<HTMLDivElement>(null);
  const { from, to } = useWindowed(box, "y", ROW, bin.length);
  const rows = [];
  for (let i = from; i < to; i++) {
    const b = bin[i];
    rows.push(
      <li key={b.id} className={"cb-row" + (missing.has(b.path) ? " cb-missing" : "")} onDoubleClick={() => a.setPreview(previewFromHit(b))}>
        <div className="cb-thumb">{b.thumb ? <img src={mediaUrl(b.thumb)} alt="" draggable={false} loading="lazy" /> : null}</div>
        <div className="cb-text">
          <span className="cb-name" title={b.source}>{b.source}</span>
          <span className="cb-range tabular">
            {formatClock(b.start)}–{formatClock(b.end)}
          </span>
          {missing.has(b.path) && <span className="cb-gone" title={t("library.missingTitle")}>{t("library.missing")}</span>}
        </div>
        <button type="button" className="cb-remove" title={t("editor.removeClip")} aria-label={t("editor.removeClip")} onClick={() => a.removeFromBin(b.id)}>
          <X size={13} />
        </button>
      </li>,
    );
  }
  return (
    <aside className="cb" aria-label={t("editor.bin")}>
      <div className="cb-head">{t("editor.bin")}</div>
      <div className="cb-body" ref={box}>
        {bin.length === 0 ? (
          <p className="cb-empty">{t("editor.binEmpty")}</p>
        ) : (
          <ul className="cb-list" style={{ paddingTop: from * ROW, paddingBottom: (bin.length - to) * ROW }}>
            {rows}
          </ul>
        )}
      </div>
      <div className="cb-foot">
        <Button size="sm" variant="ghost" onClick={() => a.setScreen("library")}>
          <ArrowLeft size={13} />
          {t("editor.backToSearch")}
        </Button>
      </div>
    </aside>
  );
}
