// The editor's export controls: the top bar's two export buttons, the progress strip with the
// time left, and the closing panel with the written file and a button that shows it in its
// folder.
import { ChevronDown, Clapperboard, Download, FolderOpen, Loader2 } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { isDesktop, pickSavePath, showMessage, unsubscribe } from "../bridge/bridge";
import * as cmd from "../bridge/commands";
import { onExportProgress, onReframeProgress } from "../bridge/events";
import type { AppStore } from "../store/appStore";
import { useTranslator } from "../store/StoreProvider";
import { explainFailure } from "../text/failures";
import { platformSuffix, translate } from "../text/translate";
import { Button, useMenuDismiss } from "../theme/controls";
import { formatClock } from "../theme/format";
import type { EditorModel } from "./editorModel";
import { exportFraction, stageLabel, type ExportClip } from "./exportRequest";
import { createExportUnit, secondsLeft, type ExportState, type ExportUnit } from "./exportUnit";
import type { Aspect, Scene, TimelineClip } from "./project";

/** The export unit of one editor screen, following "export-progress" while the editor is open. */
export function useExportUnit(
  model: EditorModel,
  store: AppStore,
  buildClipsForAspect?: (clips: TimelineClip[], aspect: Aspect) => Promise<ExportClip[]>,
): ExportUnit {
  const unit = useMemo(
    () =>
      createExportUnit({
        desktop: isDesktop,
        source: () => {
          const p = model.serializeProject();
          return { ...p, scenes: p.scenes as Scene[], laid: model.laidOut().laid };
        },
        pickSavePath,
        exportTimeline: (req) => cmd.exportTimeline(req as unknown as Record<string, unknown>),
        exportNle: (req) => cmd.exportNle(req as unknown as Record<string, unknown>),
        showMessage,
        t: (key, values) => translate(store.getState().lang, key, values),
        explain: (text) => explainFailure((key, values) => translate(store.getState().lang, key, values), text),
        buildClipsForAspect,
        now: () => Date.now(),
      }),
    [model, store, buildClipsForAspect],
  );
  useEffect(() => {
    const sub = onExportProgress((p) => unit.onProgress(p));
    return () => unsubscribe(sub);
  }, [unit]);
  return unit;
}

export function useExportState(unit: ExportUnit): ExportState {
  return useSyncExternalStore(unit.subscribe, unit.getState);
}

/** The right end of the top bar: "Export to NLE" with its menu, and "Export MP4". */
export function ExportButtons({ unit, clipCount }: { unit: ExportUnit; clipCount: number }) {
  const t = useTranslator();
  const st = useExportState(unit);
  const box = useRef<HTMLDivElement>(null);
  const off = st.exporting || clipCount === 0;

  const close = useCallback(() => unit.setShowNle(false), [unit]);
  useMenuDismiss(st.showNle, close, box);

  return (
    <div className="ed-export">
      <div className="ed-menu-box" ref={box}>
        <Button size="sm" variant="outline" disabled={off} aria-haspopup="menu" aria-expanded={st.showNle} aria-label={t("editor.exportNle")} title={t("editor.exportNle")} onClick={() => unit.setShowNle(!st.showNle)}>
          <Clapperboard size={13} className="ed-nle-icon" aria-hidden />
          <span className="ed-nle-text">{t("editor.exportNle")}</span>
          <ChevronDown size={13} aria-hidden />
        </Button>
        {st.showNle && (
          <div className="ed-menu ed-menu-end" role="menu">
            <span className="ed-menu-cap">{t("editor.exportNleSub")}</span>
            <button type="button" role="menuitem" onClick={() => void unit.handleExportNle("fcpxml")}>FCPXML (.fcpxml)</button>
            <button type="button" role="menuitem" onClick={() => void unit.handleExportNle("edl")}>EDL (.edl)</button>
          </div>
        )}
      </div>
      <Button size="sm" variant="primary" disabled={off} onClick={() => void unit.handleExport()}>
        {st.exporting ? <Loader2 size={13} className="animate-spin" aria-hidden /> : <Download size={13} aria-hidden />}
        {t("editor.exportMp4")}
      </Button>
    </div>
  );
}

/** The 28 px strip under the top bar while a film is made. */
export function ExportStrip({ unit }: { unit: ExportUnit }) {
  const t = useTranslator();
  const st = useExportState(unit);
  const [reframe, setReframe] = useState<{ done: number; total: number } | null>(null);
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    if (!st.prepping) {
      setReframe(null);
      return;
    }
    const sub = onReframeProgress((p) => p && setReframe({ done: p.done, total: p.total }));
    return () => unsubscribe(sub);
  }, [st.prepping]);

  // The time left counts down between reports.
  useEffect(() => {
    if (!st.exporting) return;
    const id = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(id);
  }, [st.exporting]);

  if (!st.exporting || (!st.prepping && !st.exportProg)) return null;

  let label: string;
  let frac: number;
  if (st.prepping) {
    label = reframe ? t("editor.reframe.analyzing", { i: reframe.done, n: reframe.total }) : t("editor.reframe.preparing");
    frac = reframe && reframe.total > 0 ? reframe.done / reframe.total : 0.05;
  } else {
    const p = st.exportProg!;
    const s = stageLabel(p);
    label = t(s.key, s.values);
    // The back end's share of the work done moves while a clip renders; clips counted only without it.
    frac =
      st.film.count > 1
        ? exportFraction(st.film.reported ? p : null, st.film.index, st.film.count)
        : typeof p.fraction === "number"
          ? exportFraction(p)
          : p.total > 0
            ? p.done / p.total
            : 0.05;
  }
  const left = st.prepping ? null : secondsLeft(st.eta, Math.max(now, st.eta?.at ?? 0));
  const pct = Math.round(Math.min(1, Math.max(0, frac)) * 100);

  return (
    <div className="ed-xprog" role="status">
      <Loader2 size={13} className="animate-spin" aria-hidden />
      <span>{label}</span>
      <div className="ed-xprog-bar" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
        <div style={{ width: pct + "%" }} />
      </div>
      {left !== null && <span className="ed-xprog-left">{t("editor.export.left", { t: formatClock(left) })}</span>}
    </div>
  );
}

/** The panel that ends a finished export: where the file went, and showing it in its folder. */
export function ExportDone({ unit }: { unit: ExportUnit }) {
  const t = useTranslator();
  const st = useExportState(unit);
  const done = st.finished;
  if (!done) return null;
  const reveal = async () => {
    try {
      await cmd.revealItem(done.reveal);
    } catch (e) {
      await showMessage(explainFailure(t, String(e)));
    }
  };
  return (
    <div className="ed-overlay" onMouseDown={(e) => e.target === e.currentTarget && unit.dismiss()}>
      <div className="ed-dialog ed-done" role="dialog" aria-label={t("editor.export.doneTitle")}>
        <div className="ed-dialog-head">{t("editor.export.doneTitle")}</div>
        <p className="ed-done-path">{done.text}</p>
        <div className="ed-dialog-foot">
          <Button variant="outline" onClick={() => void reveal()}>
            <FolderOpen size={13} aria-hidden />
            {t("files.reveal." + platformSuffix)}
          </Button>
          <Button variant="primary" onClick={unit.dismiss} autoFocus>
            {t("editor.export.close")}
          </Button>
        </div>
      </div>
    </div>
  );
}
