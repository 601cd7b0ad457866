// The inspector's tool blocks (auto-reframe, object erase, beat sync, transcription) and the
// box drawing surface that stands in for the monitor's picture while an erase box is drawn.
import { AlertTriangle, Loader2, X } from "lucide-react";
import { useRef, useState, useSyncExternalStore, type PointerEvent as ReactPointerEvent } from "react";
import { isDesktop, mediaUrl } from "../bridge/bridge";
import { useTranslator } from "../store/StoreProvider";
import { Button, Checkbox, SegmentedControl, Slider } from "../theme/controls";
import { GRANS, gridTimes, hasBeat } from "./beatGrid";
import type { EditorModel, EditorState } from "./editorModel";
import { canRun, eraseFraction, eraseStageLabel, rectFromDrag } from "./erase";
import type { AudioItem } from "./project";
import type { LaidClip } from "./timeline";
import type { EditorTools } from "./tools";

export function useUnit<S>(unit: { subscribe: (fn: () => void) => () => void; getState: () => S }): S {
  return useSyncExternalStore(unit.subscribe, unit.getState);
}

const Spinner = () => <Loader2 className="animate-spin" size={13} aria-hidden />;

function Bar({ fraction, label }: { fraction: number; label: string }) {
  return (
    <div className="ed-bar" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(fraction * 100)}>
      <div style={{ width: `${Math.round(fraction * 100)}%` }} />
    </div>
  );
}

export function ReframeBlock({ tools, st, clip }: { tools: EditorTools; st: EditorState; clip: LaidClip }) {
  const t = useTranslator();
  const rf = useUnit(tools.reframe);
  const e = rf.reframes[clip.id];
  const mode = e?.mode ?? "auto";
  const offset = e?.offset ?? 0;
  const pct = Math.round(offset * 100);
  let status;
  if (e?.computing) {
    const p = rf.reframeProg;
    status = (
      <>
        <span className="ed-status"><Spinner /> {t("editor.reframe.computing")}</span>
        {p && p.total > 0 && <Bar fraction={Math.min(1, p.done / p.total)} label={t("editor.reframe.computing")} />}
      </>
    );
  } else if (!e) status = <span className="ed-status">{t("editor.reframe.pending")}</span>;
  else if (e.source === "none") status = <span className="ed-status">{t("editor.reframe.noCrop")}</span>;
  else if (e.source === "center") status = <span className="ed-status ed-warn"><AlertTriangle size={13} aria-hidden /> {t("editor.reframe.centerNote")}</span>;
  else status = <span className="ed-status">{t(mode === "lock" ? "editor.reframe.locked" : "editor.reframe.tracking")}</span>;
  return (
    <section className="ed-block" aria-label={t("editor.reframe.title")}>
      <h4>{t("editor.reframe.title")}</h4>
      <p className="ed-hint-line">{t("editor.reframe.hint", { a: st.aspect })}</p>
      <SegmentedControl
        options={[{ value: "auto" as const, label: t("editor.reframe.auto") }, { value: "lock" as const, label: t("editor.reframe.lock") }]}
        value={mode}
        onChange={(m) => tools.reframe.setMode(clip, m)}
      />
      <div className="ed-status-line">{status}</div>
      <div className="ed-style-row">
        <span>{t("editor.reframe.nudge")}</span>
        <span className="ed-value">{(pct > 0 ? "+" : "") + pct}%</span>
      </div>
      <Slider min={-100} max={100} step={5} value={pct} onChange={(v) => tools.reframe.setOffset(clip, v / 100)} ariaLabel={t("editor.reframe.nudge")} />
    </section>
  );
}

export function EraseBlock({ tools }: { tools: EditorTools }) {
  const t = useTranslator();
  const s = useUnit(tools.erase);
  const u = tools.erase;
  const r = s.eraseRect;
  return (
    <section className="ed-block" aria-label={t("editor.erase.title")}>
      <h4>{t("editor.erase.title")}</h4>
      <p className="ed-hint-line">{t("editor.erase.hint")}</p>
      {!s.eraseMode ? (
        <Button size="sm" onClick={u.enterErase}>{t("editor.erase.mark")}</Button>
      ) : (
        <>
          <div className="ed-style-row">
            <span>{r && r.w > 0.01 ? `${Math.round(r.w * 100)}% × ${Math.round(r.h * 100)}%` : t("editor.erase.marking")}</span>
            <button type="button" className="ed-link" onClick={() => u.setEraseRect(null)}>{t("editor.erase.clear")}</button>
          </div>
          <Checkbox checked={s.eraseReplace} onChange={u.setEraseReplace}>{t("editor.erase.replace")}</Checkbox>
          {s.erasing && s.eraseProg && (
            <div className="ed-progress">
              <span className="ed-status"><Spinner /> {eraseStageLabel(t, s.eraseProg)}</span>
              <Bar fraction={eraseFraction(s.eraseProg)} label={eraseStageLabel(t, s.eraseProg)} />
            </div>
          )}
          <div className="ed-insp-row2">
            <Button size="sm" variant="primary" disabled={s.erasing || !canRun(r)} onClick={() => void u.runErase()}>
              {s.erasing && <Spinner />} {t("editor.erase.run")}
            </Button>
            <Button size="icon" variant="ghost" disabled={s.erasing} onClick={u.exitErase} aria-label={t("common.cancel")}>
              <X size={14} />
            </Button>
          </div>
        </>
      )}
    </section>
  );
}

/** The box drawing surface over the selected clip's thumbnail. */
export function EraseSurface({ tools, clip }: { tools: EditorTools; clip: LaidClip }) {
  const t = useTranslator();
  const s = useUnit(tools.erase);
  const [ratio, setRatio] = useState(16 / 9);
  const box = useRef<HTMLDivElement>(null);
  const press = useRef<{ x: number; y: number } | null>(null);
  const at = (e: ReactPointerEvent) => {
    const b = box.current!.getBoundingClientRect();
    return { x: (e.clientX - b.left) / Math.max(1, b.width), y: (e.clientY - b.top) / Math.max(1, b.height) };
  };
  const r = s.eraseRect;
  return (
    <div className="ed-erase-wrap">
      <div
        ref={box}
        className="ed-erase"
        // The surface keeps the picture's proportions, so that fractions of it are fractions of
        // the picture: as wide as fits, at most 460 px (and the space there is) high.
        style={{ aspectRatio: String(ratio), width: `min(100%, calc(min(460px, 100cqh) * ${ratio}))` }}
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture?.(e.pointerId);
          press.current = at(e);
          tools.erase.setEraseRect(rectFromDrag(press.current, press.current));
        }}
        onPointerMove={(e) => press.current && tools.erase.setEraseRect(rectFromDrag(press.current, at(e)))}
        onPointerUp={() => void (press.current = null)}
        onPointerCancel={() => void (press.current = null)}
      >
        {clip.thumb && (
          <img
            src={mediaUrl(clip.thumb)}
            alt=""
            draggable={false}
            onLoad={(e) => {
              const i = e.currentTarget;
              if (i.naturalWidth > 0 && i.naturalHeight > 0) setRatio(i.naturalWidth / i.naturalHeight);
            }}
          />
        )}
        <span className="ed-erase-label">{t("editor.erase.marking")}</span>
        {r && (r.w > 0 || r.h > 0) && (
          <div className="ed-erase-box" style={{ left: `${r.x * 100}%`, top: `${r.y * 100}%`, width: `${r.w * 100}%`, height: `${r.h * 100}%` }} />
        )}
      </div>
    </div>
  );
}

export function BeatPanel({ model, st, item }: { model: EditorModel; st: EditorState; item: AudioItem }) {
  const t = useTranslator();
  const [tapOpen, setTapOpen] = useState(false);
  const canMatch = gridTimes(st).length > 0 && st.clips.length > 0;
  return (
    <section className="ed-block" aria-label={t("editor.beat.title")}>
      <h4>{t("editor.beat.title")}</h4>
      {st.analyzingBeats ? (
        <span className="ed-status"><Spinner /> {t("editor.beat.analyzing")}</span>
      ) : hasBeat(st.beat) ? (
        <>
          <div className="ed-style-row">
            <span>{t("editor.beat.detected", { n: st.beat?.bpm ?? 0 })}</span>
            <button type="button" className="ed-link" onClick={() => void model.analyzeBeats(item.path)}>{t("editor.beat.reanalyze")}</button>
          </div>
          <div className="ed-style-row">
            <span>{t("editor.beat.grid")}</span>
            <SegmentedControl options={GRANS.map((g) => ({ value: g, label: t("editor.beat.gran." + g) }))} value={st.gran} onChange={model.setGran} />
          </div>
          <Button size="sm" disabled={!canMatch} onClick={model.beatMatch}>{t("editor.beat.match")}</Button>
          <p className="ed-hint-line">{t("editor.beat.matchHint")}</p>
        </>
      ) : (
        <>
          <p className="ed-hint-line">{t("editor.beat.none")}</p>
          {/* A reopened project has no grid until its music is analysed again. */}
          <button type="button" className="ed-link" onClick={() => void model.analyzeBeats(item.path)}>{t("editor.beat.reanalyze")}</button>
        </>
      )}
      <hr />
      {!tapOpen ? (
        <button type="button" className="ed-link" onClick={() => setTapOpen(true)}>{t("editor.beat.tap")}</button>
      ) : (
        <div className="ed-tap">
          <p className="ed-hint-line">{t("editor.beat.tapHint")}</p>
          <div className="ed-insp-row2">
            <Button size="sm" onClick={() => model.tap()}>
              {st.tapCount > 0 ? t("editor.beat.tapping", { n: st.tapCount }) : t("editor.beat.tapStart")}
            </Button>
            {st.tapBpm !== null && <span className="ed-value">{t("editor.beat.bpm", { n: st.tapBpm })}</span>}
          </div>
          <div className="ed-insp-row2">
            <Button size="sm" disabled={!(st.tapBpm && st.tapBpm > 0)} onClick={model.applyTap}>
              {st.tapBpm ? t("editor.beat.tapApply", { n: st.tapBpm }) : t("editor.beat.tapApplyEmpty")}
            </Button>
            <button type="button" className="ed-link" onClick={model.resetTap}>{t("editor.beat.tapReset")}</button>
          </div>
        </div>
      )}
    </section>
  );
}

export function TranscribeBlock({ tools, item }: { tools: EditorTools; item: AudioItem }) {
  const t = useTranslator();
  const s = useUnit(tools.subs);
  const mine = s.transcribing === item.id;
  return (
    <section className="ed-block">
      <Button size="sm" disabled={s.transcribing !== null || !isDesktop()} onClick={() => void tools.subs.transcribeAudioClip(item.id)}>
        {mine ? (
          <>
            <Spinner /> {t("editor.transcribe.busy")}
          </>
        ) : (
          t("editor.transcribe.action")
        )}
      </Button>
      <p className="ed-hint-line">{s.whisperReady ? t("editor.transcribe.hint") : t("editor.transcribe.needModel")}</p>
    </section>
  );
}
