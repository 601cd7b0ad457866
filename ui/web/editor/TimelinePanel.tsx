// The timeline: the editor's lower band with its toolbar, ruler, main track, audio, narration,
// subtitle and cue lanes, beat lines, anchor and playhead. Only the boxes near the view are
// drawn, and a drag changes the model at most once per frame, so long cuts stay smooth.
import { Magnet, Minus, Music, Plus, Redo2, Scissors, Type, Undo2 } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { mediaUrl } from "../bridge/bridge";
import { useStoreValue, useTranslator } from "../store/StoreProvider";
import { Button } from "../theme/controls";
import { formatClock } from "../theme/format";
import type { EditorModel, EditorState } from "./editorModel";
import { narrSceneByBin, narrationBlocks, narrationCues, type Cue, type NarrationBlock } from "./narration";
import { baseName, type AudioItem, type Scene, type SubtitleItem } from "./project";
import { layout, span as spanOf, PPS_MAX, PPS_MIN, type LaidClip } from "./timeline";
import {
  audioWidth,
  BAND,
  bands as bandsOf,
  beatDrawing,
  blockWidth,
  CLIP_INSET,
  clipsInView,
  clipWidth,
  contentEnd,
  contentWidth,
  createFollower,
  cueWidth,
  dragStart,
  pointerTime,
  rulerTicks,
  scrollToShow,
  startPlaybackClock,
  subWidth,
  viewWindow,
} from "./timelineView";
import "./timeline.css";

export interface TimelinePanelProps {
  model: EditorModel;
  st: EditorState;
  /** The Text tool: adds a subtitle line. */
  onAddText?: () => void;
  /** The Audio tool: adds an audio item. */
  onAddAudio?: () => void;
  /** Called with the pointer time while the downbeat anchor is dragged (the model's setter when absent). */
  onAnchorDrag?: (t: number) => void;
}

type Side = "l" | "r";

/** Follows one pointer over the whole window until release, handing on at most one position
 *  per frame (the last one is always handed on); `onEnd` runs after the last. */
function followPointer(onMove: (clientX: number) => void, onEnd?: () => void) {
  let pending: number | null = null;
  let frame = 0;
  const flush = () => {
    frame = 0;
    if (pending === null) return;
    const x = pending;
    pending = null;
    onMove(x);
  };
  const move = (e: PointerEvent) => {
    pending = e.clientX;
    if (!frame) frame = requestAnimationFrame(flush);
  };
  const end = () => {
    if (frame) cancelAnimationFrame(frame);
    flush();
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", end);
    window.removeEventListener("pointercancel", end);
    onEnd?.();
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", end);
  window.addEventListener("pointercancel", end);
}

const anyMod = (e: { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }) => e.ctrlKey || e.metaKey || e.shiftKey;

export function TimelinePanel({ model, st, onAddText, onAddAudio, onAnchorDrag }: TimelinePanelProps) {
  const t = useTranslator();
  const scenes = useStoreValue((s) => s.scenes) as Scene[];
  const scroll = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ left: 0, width: 800 });
  // While a drag lasts the content keeps at least the width it had at the press: an item
  // shrinking at the end would narrow it, the browser would pull the scroll offset back, and the
  // pointer's time, read against that offset, would run away with the drag.
  const [heldWidth, setHeldWidth] = useState(0);
  // The timeline item the keyboard moves to next, focused once it is drawn.
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const follower = useRef(createFollower());
  // The widths of the lane labels, measured as drawn (they differ by language).
  const [labWidths, setLabWidths] = useState<Record<string, number>>({});

  const { laid, total } = useMemo(() => layout(st.clips), [st.clips]);
  const byBin = useMemo(() => narrSceneByBin(scenes), [scenes]);
  const blocks = useMemo(() => narrationBlocks(laid, byBin), [laid, byBin]);
  const cues = useMemo(() => narrationCues(laid, byBin), [laid, byBin]);
  const span = spanOf(total, st.audios, st.subtitles);
  const b = useMemo(() => bandsOf(st.clips.length, st.audios, st.subtitles, blocks, cues), [st.clips.length, st.audios, st.subtitles, blocks, cues]);
  const beats = useMemo(() => beatDrawing(st, span), [st, span]);
  const { pps } = st;
  const anchorDrag = onAnchorDrag ?? model.setAnchorAt;
  const width = Math.max(contentWidth(contentEnd(total, st.audios, st.subtitles, blocks, cues), pps, view.width), heldWidth);
  const widthNow = useRef(width);
  widthNow.current = width;
  const [t0, t1] = viewWindow(view.left, view.width, pps);
  // Every focusable item in the order the keyboard visits them (that of the bands and lanes).
  const tabOrder = useMemo(
    () => [
      ...laid.map((c) => ({ key: tabKey("clip", c.id), start: c.start })),
      ...b.audioLanes.flatMap((lane) => lane.map((a) => ({ key: tabKey("audio", a.id), start: a.offset }))),
      ...b.subLanes.flatMap((lane) => lane.map((s) => ({ key: tabKey("sub", s.id), start: s.start }))),
    ],
    [laid, b.audioLanes, b.subLanes],
  );

  useEffect(() => startPlaybackClock(model), [model]);

  useLayoutEffect(() => {
    if (focusKey === null) return;
    const el = scroll.current?.querySelector<HTMLElement>(`[data-tab="${CSS.escape(focusKey)}"]`);
    if (!el) return;
    el.focus({ preventScroll: true });
    setFocusKey(null);
  }, [focusKey, view]);

  // The part in view follows scrolling and resizing, read once per frame.
  useLayoutEffect(() => {
    const el = scroll.current;
    if (!el) return;
    let frame = 0;
    const read = () => {
      frame = 0;
      setView((v) => (v.left === el.scrollLeft && v.width === el.clientWidth ? v : { left: el.scrollLeft, width: el.clientWidth }));
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(read);
    };
    read();
    el.addEventListener("scroll", later, { passive: true });
    const ro = new ResizeObserver(later);
    ro.observe(el);
    return () => {
      el.removeEventListener("scroll", later);
      ro.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [b.empty]);

  // Scrolling by itself: to the end when clips were added, to new subtitles and audio items.
  useLayoutEffect(() => {
    const step = follower.current.next(st.clips.length, st.subtitles, st.audios);
    const el = scroll.current;
    if (!el) return;
    if (step.toEnd) el.scrollLeft = el.scrollWidth;
    for (const s of [step.showSub, step.showAudio]) {
      if (s === null) continue;
      const to = scrollToShow(s * model.getState().pps, el.scrollLeft, el.clientWidth);
      if (to !== null) el.scrollLeft = to;
    }
  }, [st.clips.length, st.subtitles, st.audios, model]);

  /** Pointer position in the scrolling content, in pixels and in seconds. A drag reads the
   *  area's left edge once at its press (`left`), so that its movements force no layout. */
  const areaLeft = () => scroll.current?.getBoundingClientRect().left ?? 0;
  const contentX = (clientX: number, left = areaLeft()) => clientX - left + (scroll.current?.scrollLeft ?? 0);
  const timeAt = (clientX: number, left = areaLeft()) => pointerTime(clientX, left, scroll.current?.scrollLeft ?? 0, model.getState().pps);
  const press = (e: ReactPointerEvent) => {
    e.stopPropagation();
    e.preventDefault();
    scroll.current?.focus({ preventScroll: true });
  };
  /** Follows a drag, holding the content's width until the release. */
  const drag = (onMove: (clientX: number) => void) => {
    setHeldWidth(widthNow.current);
    followPointer(onMove, () => setHeldWidth(0));
  };

  /** Tab and Shift+Tab move through every item, drawn or not, scrolling the view to it; before
   *  the first and after the last the focus leaves as usual. */
  const onTab = (e: ReactKeyboardEvent) => {
    if (e.key !== "Tab" || e.ctrlKey || e.metaKey || e.altKey) return;
    const el = scroll.current;
    if (!el) return;
    const from = e.target === el ? -1 : tabOrder.findIndex((o) => o.key === (e.target as HTMLElement).dataset?.tab);
    if (from < 0 && e.target !== el) return;
    const to = from < 0 ? (e.shiftKey ? -1 : 0) : from + (e.shiftKey ? -1 : 1);
    if (to < 0 || to >= tabOrder.length) return;
    e.preventDefault();
    const next = tabOrder[to];
    const left = scrollToShow(next.start * pps, el.scrollLeft, el.clientWidth);
    if (left !== null) {
      el.scrollLeft = left;
      setView({ left: el.scrollLeft, width: el.clientWidth });
    }
    setFocusKey(next.key);
  };

  const h = {
    seekRuler: (e: ReactPointerEvent) => {
      if (e.button !== 0) return;
      press(e);
      model.seekTo(contentX(e.clientX));
    },
    seekBand: (e: ReactPointerEvent) => {
      if (e.button !== 0) return;
      press(e);
      model.seekTo(contentX(e.clientX), true);
    },
    clip: (e: ReactPointerEvent, c: LaidClip) => {
      if (e.button !== 0) return;
      press(e);
      model.selectClip(c.id);
    },
    trimClip: (e: ReactPointerEvent, c: LaidClip, side: Side) => {
      if (e.button !== 0) return;
      press(e);
      const left = areaLeft();
      const trim = model.startTrim(c.id, side, contentX(e.clientX, left));
      drag((x) => trim.move(contentX(x, left)));
    },
    sub: (e: ReactPointerEvent, s: SubtitleItem) => {
      if (e.button !== 0) return;
      press(e);
      if (anyMod(e)) {
        model.selectSub(s.id, true);
        return;
      }
      const sel = model.getState().selSubs;
      if (!(sel.length === 1 && sel[0] === s.id)) model.selectSub(s.id, false);
      const left = areaLeft();
      const grab = timeAt(e.clientX, left) - s.start;
      drag((x) => model.moveSub(s.id, dragStart(timeAt(x, left), grab)));
    },
    trimSub: (e: ReactPointerEvent, s: SubtitleItem, side: Side) => {
      if (e.button !== 0) return;
      press(e);
      const left = areaLeft();
      drag((x) => model.trimSub(s.id, side, timeAt(x, left)));
    },
    audio: (e: ReactPointerEvent, a: AudioItem) => {
      if (e.button !== 0) return;
      press(e);
      if (model.getState().selAudio !== a.id) model.selectAudioClip(a.id);
      const left = areaLeft();
      const grab = timeAt(e.clientX, left) - a.offset;
      drag((x) => model.moveAudio(a.id, dragStart(timeAt(x, left), grab)));
    },
    trimAudio: (e: ReactPointerEvent, a: AudioItem, side: Side) => {
      if (e.button !== 0) return;
      press(e);
      const left = areaLeft();
      drag((x) => model.trimAudio(a.id, side, timeAt(x, left)));
    },
    // A focused item is selected with Enter or Space (with a modifier a subtitle joins the
    // selection), as a click on it would.
    pick: (e: ReactKeyboardEvent, kind: "clip" | "sub" | "audio", id: string) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      e.preventDefault();
      e.stopPropagation();
      if (kind === "clip") model.selectClip(id);
      else if (kind === "sub") model.selectSub(id, e.ctrlKey || e.metaKey || e.shiftKey);
      else model.selectAudioClip(id);
    },
    anchor: (e: ReactPointerEvent) => {
      if (e.button !== 0 || !anchorDrag) return;
      press(e);
      const left = areaLeft();
      drag((x) => anchorDrag(timeAt(x, left)));
    },
  };

  // A tick whose time label would run past the end of the content is left out.
  const ticks = rulerTicks(width, pps, t0, t1).filter((s) => s * pps + TICK_LABEL_ROOM <= width);
  const inView = (x0: number, x1: number) => x1 >= t0 && x0 <= t1;
  // A lane's label keeps the left edge of the view; it steps aside (stays hidden) while an item
  // of its lane lies under it, so that it never covers an item's start.
  const measureLab = (kind: string) => (el: HTMLElement | null) => {
    // Rounded up, with a pixel to spare: the label is drawn at fractions of a pixel.
    const w = el ? Math.ceil(el.getBoundingClientRect().width) + 1 : undefined;
    if (w !== undefined) setLabWidths((m) => (m[kind] === w ? m : { ...m, [kind]: w }));
  };
  const labStyle = <T,>(kind: string, items: readonly T[], from: (x: T) => number, to: (x: T) => number) => {
    const x0 = view.left;
    const x1 = view.left + (labWidths[kind] ?? 0);
    return items.some((x) => from(x) * pps < x1 && to(x) * pps > x0) ? { visibility: "hidden" as const } : undefined;
  };
  const shown = (kind: TabKind, id: string, x0: number, x1: number) => inView(x0, x1) || focusKey === tabKey(kind, id);
  const soleSub = st.selSubs.length === 1 ? st.selSubs[0] : null;
  const zoomFill = (pps - PPS_MIN) / (PPS_MAX - PPS_MIN);

  return (
    <div className="tl" data-pps={pps}>
      <div className="tl-bar">
        <Button size="icon" variant="ghost" title={t("editor.undo")} aria-label={t("editor.undo")} disabled={!st.canUndo} onClick={model.undo}>
          <Undo2 size={15} />
        </Button>
        <Button size="icon" variant="ghost" title={t("editor.redo")} aria-label={t("editor.redo")} disabled={!st.canRedo} onClick={model.redo}>
          <Redo2 size={15} />
        </Button>
        <span className="tl-sep" aria-hidden />
        <Button size="icon" variant="ghost" title={t("editor.splitAt")} aria-label={t("editor.splitAt")} onClick={model.split}>
          <Scissors size={15} />
        </Button>
        <Button
          size="icon"
          variant="ghost"
          className={st.snap ? "tl-on" : undefined}
          title={beats.bpm > 0 ? t("editor.beat.snapBeat") : t("editor.snap")}
          aria-label={beats.bpm > 0 ? t("editor.beat.snapBeat") : t("editor.snap")}
          aria-pressed={st.snap}
          onClick={model.toggleSnap}
        >
          <Magnet size={15} />
        </Button>
        <span className="tl-sep" aria-hidden />
        <Button size="sm" variant="ghost" disabled={!onAddText} onClick={onAddText}>
          <Type size={14} aria-hidden />
          {t("editor.tool.text")}
        </Button>
        <Button size="sm" variant="ghost" disabled={!onAddAudio} onClick={onAddAudio}>
          <Music size={14} aria-hidden />
          {t("editor.tool.audio")}
        </Button>
        {beats.bpm > 0 && (
          <span className="tl-bpm" title={t("editor.beat.detected", { n: beats.bpm })}>
            {t("editor.beat.bpm", { n: beats.bpm })}
          </span>
        )}
        <span className="tl-count">{t("editor.clipsAndDur", { n: st.clips.length, dur: formatClock(total) })}</span>
        <span className="tl-zoom">
          <Button size="icon" variant="ghost" title={t("editor.zoomOut")} aria-label={t("editor.zoomOut")} disabled={pps <= PPS_MIN} onClick={model.zoomOut}>
            <Minus size={14} />
          </Button>
          <span className="tl-zoombar" aria-hidden>
            <span style={{ width: `${zoomFill * 100}%` }} />
          </span>
          <Button size="icon" variant="ghost" title={t("editor.zoomIn")} aria-label={t("editor.zoomIn")} disabled={pps >= PPS_MAX} onClick={model.zoomIn}>
            <Plus size={14} />
          </Button>
        </span>
      </div>
      <div className="tl-scroll" ref={scroll} tabIndex={0} role="region" aria-label={t("editor.timeline")} onKeyDown={onTab}>
        {b.empty ? (
          <p className="tl-empty">{t("editor.timelineEmpty")}</p>
        ) : (
          <div className="tl-content" style={{ width, height: b.height }}>
            <div className="tl-ruler" onPointerDown={h.seekRuler}>
              {ticks.map((s) => (
                <span key={s} className="tl-tick" style={{ left: s * pps }}>
                  {formatClock(s)}
                </span>
              ))}
            </div>
            {b.main && (
              <div className="tl-band tl-main" onPointerDown={h.seekBand}>
                <span className="tl-lab">{t("editor.mainTrack")}</span>
                {clipsWithFocus(laid, t0, t1, focusKey).map((c) => (
                  <ClipBox key={c.id} c={c} pps={pps} selected={st.selected === c.id} h={h} />
                ))}
              </div>
            )}
            {b.audioLanes.map((lane, i) => (
              <div key={"a" + i} className="tl-band tl-audio" onPointerDown={h.seekBand}>
                {i === 0 && (
                  <span className="tl-lab" ref={measureLab("audio")} style={labStyle("audio", lane, (a) => a.offset, (a) => a.offset + a.dur)}>
                    {t("editor.tool.audio")}
                  </span>
                )}
                {lane
                  .filter((a) => shown("audio", a.id, a.offset, a.offset + a.dur))
                  .map((a) => (
                    <AudioBox key={a.id} a={a} pps={pps} selected={st.selAudio === a.id} h={h} />
                  ))}
              </div>
            ))}
            {b.narration && (
              <div className="tl-band tl-narr" onPointerDown={h.seekBand}>
                <span className="tl-lab" ref={measureLab("narration")} style={labStyle("narration", blocks, (n) => n.start, (n) => n.start + n.dur)}>
                  {t("editor.narration")}
                </span>
                {blocks
                  .filter((n) => inView(n.start, n.start + n.dur))
                  .map((n) => (
                    <NarrationBox key={n.id} n={n} pps={pps} />
                  ))}
              </div>
            )}
            {b.subLanes.map((lane, i) => (
              <div key={"s" + i} className="tl-band tl-subs" onPointerDown={h.seekBand}>
                {i === 0 && (
                  <span className="tl-lab" ref={measureLab("text")} style={labStyle("text", lane, (x) => x.start, (x) => x.end)}>
                    {t("editor.tool.text")}
                  </span>
                )}
                {lane
                  .filter((s) => shown("sub", s.id, s.start, s.end))
                  .map((s) => (
                    <SubBox key={s.id} s={s} pps={pps} selected={st.selSubs.includes(s.id)} sole={soleSub === s.id} h={h} />
                  ))}
              </div>
            ))}
            {b.cues && (
              <div className="tl-band tl-cues" onPointerDown={h.seekBand}>
                {cues
                  .filter((c) => inView(c.start, c.end))
                  .map((c, i) => (
                    <CueBox key={i + ":" + c.start} c={c} pps={pps} />
                  ))}
              </div>
            )}
            {beats.lines
              .filter((l) => l.time >= t0 && l.time <= t1)
              .map((l) => (
                <span key={"b" + l.time} className={l.grid ? "tl-beat tl-beat-grid" : "tl-beat"} style={{ left: l.time * pps }} />
              ))}
            {beats.anchor !== null && (
              <span className="tl-anchor" style={{ left: beats.anchor * pps }}>
                <span className="tl-anchor-head" title={t("editor.beat.anchorTip")} onPointerDown={h.anchor} />
              </span>
            )}
            <span className="tl-playhead" data-time={st.playhead} style={{ left: st.playhead * pps }} />
          </div>
        )}
      </div>
    </div>
  );
}

type TabKind = "clip" | "audio" | "sub";
const tabKey = (kind: TabKind, id: string) => kind + ":" + id;

/** The clips in view, and the one the keyboard moves to when it lies outside. */
function clipsWithFocus(laid: LaidClip[], t0: number, t1: number, focusKey: string | null): LaidClip[] {
  const out = clipsInView(laid, t0, t1);
  if (focusKey?.startsWith("clip:") && !out.some((c) => tabKey("clip", c.id) === focusKey)) {
    const c = laid.find((x) => tabKey("clip", x.id) === focusKey);
    if (c) return [...out, c].sort((a, b) => a.start - b.start);
  }
  return out;
}

/** Pixels a tick's time label takes to the right of its line. */
const TICK_LABEL_ROOM = 32;

type Handlers = {
  clip: (e: ReactPointerEvent, c: LaidClip) => void;
  trimClip: (e: ReactPointerEvent, c: LaidClip, side: Side) => void;
  sub: (e: ReactPointerEvent, s: SubtitleItem) => void;
  trimSub: (e: ReactPointerEvent, s: SubtitleItem, side: Side) => void;
  audio: (e: ReactPointerEvent, a: AudioItem) => void;
  trimAudio: (e: ReactPointerEvent, a: AudioItem, side: Side) => void;
  pick: (e: ReactKeyboardEvent, kind: "clip" | "sub" | "audio", id: string) => void;
};

// The boxes are drawn again only when what they show changes; the handlers object is new on
// every drawing of the panel but only ever called, so it is left out of the comparison.
const sameBox = <P extends { h: Handlers }>(a: P, b: P) => {
  for (const k of Object.keys(a) as (keyof P)[]) if (k !== "h" && a[k] !== b[k]) return false;
  return true;
};

const ClipBox = memo(function ClipBox({ c, pps, selected, h }: { c: LaidClip; pps: number; selected: boolean; h: Handlers }) {
  return (
    <div
      className={selected ? "tl-clip tl-sel" : "tl-clip"}
      data-id={c.id}
      data-tab={tabKey("clip", c.id)}
      data-start={c.start}
      data-dur={c.dur}
      style={{ left: c.start * pps, width: clipWidth(c.dur, pps), top: CLIP_INSET.top, bottom: CLIP_INSET.bottom }}
      onPointerDown={(e) => h.clip(e, c)}
      tabIndex={0}
      role="button"
      aria-pressed={selected}
      aria-label={c.label}
      title={c.label}
      onKeyDown={(e) => h.pick(e, "clip", c.id)}
    >
      {c.thumb && <img src={mediaUrl(c.thumb)} alt="" draggable={false} />}
      <span className="tl-text">{c.label}</span>
      {selected && (
        <>
          <span className="tl-handle tl-handle-l" onPointerDown={(e) => h.trimClip(e, c, "l")} />
          <span className="tl-handle tl-handle-r" onPointerDown={(e) => h.trimClip(e, c, "r")} />
        </>
      )}
    </div>
  );
}, (a, b) => a.c.id === b.c.id && a.c.start === b.c.start && a.c.dur === b.c.dur && a.c.label === b.c.label && a.c.thumb === b.c.thumb && a.pps === b.pps && a.selected === b.selected);

const AudioBox = memo(function AudioBox({ a, pps, selected, h }: { a: AudioItem; pps: number; selected: boolean; h: Handlers }) {
  return (
    <div
      className={(a.kind === "voice" ? "tl-au tl-voice" : "tl-au tl-music") + (selected ? " tl-sel" : "")}
      data-id={a.id}
      data-tab={tabKey("audio", a.id)}
      data-offset={a.offset}
      data-dur={a.dur}
      style={{ left: a.offset * pps, width: audioWidth(a.dur, pps) }}
      onPointerDown={(e) => h.audio(e, a)}
      tabIndex={0}
      role="button"
      aria-pressed={selected}
      aria-label={a.label || baseName(a.path)}
      title={(a.kind === "voice" ? "🔊" : "♪") + " " + (a.label || baseName(a.path))}
      onKeyDown={(e) => h.pick(e, "audio", a.id)}
    >
      <span className="tl-text">
        {a.kind === "voice" ? "🔊" : "♪"} {a.label || baseName(a.path)}
      </span>
      {selected && (
        <>
          <span className="tl-handle tl-handle-l" onPointerDown={(e) => h.trimAudio(e, a, "l")} />
          <span className="tl-handle tl-handle-r" onPointerDown={(e) => h.trimAudio(e, a, "r")} />
        </>
      )}
    </div>
  );
}, sameBox);

const SubBox = memo(function SubBox({ s, pps, selected, sole, h }: { s: SubtitleItem; pps: number; selected: boolean; sole: boolean; h: Handlers }) {
  return (
    <div
      className={selected ? "tl-sub tl-sel" : "tl-sub"}
      data-id={s.id}
      data-tab={tabKey("sub", s.id)}
      data-start={s.start}
      data-end={s.end}
      style={{ left: s.start * pps, width: subWidth(s.start, s.end, pps) }}
      onPointerDown={(e) => h.sub(e, s)}
      tabIndex={0}
      role="button"
      aria-pressed={selected}
      aria-label={s.text || "…"}
      title={s.text || "…"}
      onKeyDown={(e) => h.pick(e, "sub", s.id)}
    >
      <span className="tl-text">{s.text || "…"}</span>
      {sole && (
        <>
          <span className="tl-handle tl-handle-sub tl-handle-l" onPointerDown={(e) => h.trimSub(e, s, "l")} />
          <span className="tl-handle tl-handle-sub tl-handle-r" onPointerDown={(e) => h.trimSub(e, s, "r")} />
        </>
      )}
    </div>
  );
}, sameBox);

const NarrationBox = memo(function NarrationBox({ n, pps }: { n: NarrationBlock; pps: number }) {
  return (
    <div className="tl-nb" style={{ left: n.start * pps, width: blockWidth(n.dur, pps) }} title={"🔊 " + n.label}>
      <span className="tl-text">🔊 {n.label}</span>
    </div>
  );
});

const CueBox = memo(function CueBox({ c, pps }: { c: Cue; pps: number }) {
  return (
    <div className="tl-cue" style={{ left: c.start * pps, width: cueWidth(c.start, c.end, pps) }} title={c.text || "…"}>
      <span className="tl-text">{c.text || "…"}</span>
    </div>
  );
});
