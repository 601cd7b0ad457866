// What the timeline panel draws and how it follows the editor, free of React: the bands and
// their lanes, box geometry, the content's extent and the ruler, the part in view, the beat
// lines and the downbeat anchor held in the editor state, the scrolling it does by itself and
// the playback clock. The state itself (playhead, playing, zoom, snapping, selection) is the
// editor model's; the monitor and the inspector read it there as the timeline does.
import type { Cue, NarrationBlock } from "./narration";
import type { AudioItem, SubtitleItem, TimelineClip } from "./project";
import { layout, packLanes, round2, underPlayhead, type LaidClip } from "./timeline";

export const BAND = { toolbar: 36, ruler: 24, main: 70, audio: 30, narration: 30, sub: 26, cues: 24 } as const;
export const PANEL_HEIGHT = 230;
/** Clip boxes sit this far below the main track's top and above its bottom. */
export const CLIP_INSET = { top: 20, bottom: 6 };
export const CLOCK_MS = 100;
export const CLOCK_STEP = 0.1;
/** How far inside a visible edge a newly added item must lie not to be scrolled to. */
export const EDGE_PX = 40;

// ---- geometry ----------------------------------------------------------------------------

export const boxX = (start: number, pps: number) => start * pps;
export const clipWidth = (dur: number, pps: number) => Math.max(8, dur * pps - 2);
export const audioWidth = (dur: number, pps: number) => Math.max(10, dur * pps);
export const subWidth = (start: number, end: number, pps: number) => Math.max(10, (end - start) * pps);
export const blockWidth = (dur: number, pps: number) => Math.max(8, dur * pps);
export const cueWidth = (start: number, end: number, pps: number) => Math.max(10, (end - start) * pps);

/** The largest end of anything on the timeline: clips, audio, subtitles, narration and cues. */
export function contentEnd(total: number, audios: AudioItem[], subs: SubtitleItem[], blocks: NarrationBlock[], cues: Cue[]): number {
  let e = total;
  for (const a of audios) e = Math.max(e, a.offset + a.dur);
  for (const s of subs) e = Math.max(e, s.end);
  for (const b of blocks) e = Math.max(e, b.start + b.dur);
  for (const c of cues) e = Math.max(e, c.end);
  return e;
}

/** The scrolling content's width: the content end plus a 1.5 s margin, at least the view. */
export function contentWidth(end: number, pps: number, visible: number): number {
  return Math.max(end > 0 ? (end + 1.5) * pps : 0, visible);
}

/** The whole seconds the ruler marks, within [from, to] seconds of a content this wide. */
export function rulerTicks(width: number, pps: number, from = 0, to = Infinity): number[] {
  const last = Math.ceil(width / pps);
  const out: number[] = [];
  for (let s = Math.max(0, Math.floor(from)); s <= Math.min(last, to); s++) out.push(s);
  return out;
}

/** The seconds in view, widened by `margin` pixels on each side. */
export function viewWindow(scrollLeft: number, width: number, pps: number, margin = 200): [number, number] {
  return [Math.max(0, (scrollLeft - margin) / pps), (scrollLeft + width + margin) / pps];
}

/** The laid-out clips that reach into [t0, t1] (the list is in time order). */
export function clipsInView(laid: LaidClip[], t0: number, t1: number): LaidClip[] {
  let lo = 0;
  let hi = laid.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (laid[mid].start + laid[mid].dur < t0) lo = mid + 1;
    else hi = mid;
  }
  const out: LaidClip[] = [];
  for (let i = lo; i < laid.length && laid[i].start <= t1; i++) out.push(laid[i]);
  return out;
}

/** Pointer position to timeline seconds, never before 0. */
export function pointerTime(clientX: number, areaLeft: number, scrollLeft: number, pps: number): number {
  return Math.max(0, (clientX - areaLeft + scrollLeft) / pps);
}

/** A move keeps the grab point: the item starts where the pointer is less the grab offset. */
export const dragStart = (pointer: number, grab: number) => Math.max(0, pointer - grab);

export interface Bands {
  audioLanes: AudioItem[][];
  subLanes: SubtitleItem[][];
  main: boolean;
  narration: boolean;
  cues: boolean;
  empty: boolean;
  /** Height of everything under the toolbar. */
  height: number;
}

export function bands(clips: number, audios: AudioItem[], subs: SubtitleItem[], blocks: NarrationBlock[], cues: Cue[]): Bands {
  const audioLanes = packLanes(audios, (a) => a.offset, (a) => a.offset + a.dur);
  const subLanes = packLanes(subs, (s) => s.start, (s) => s.end);
  const main = clips > 0;
  const narration = blocks.length > 0;
  const hasCues = cues.length > 0;
  const height =
    BAND.ruler +
    (main ? BAND.main : 0) +
    audioLanes.length * BAND.audio +
    (narration ? BAND.narration : 0) +
    subLanes.length * BAND.sub +
    (hasCues ? BAND.cues : 0);
  return {
    audioLanes,
    subLanes,
    main,
    narration,
    cues: hasCues,
    empty: !main && audios.length === 0 && subs.length === 0 && !narration && !hasCues,
    height,
  };
}

// ---- beat grid ---------------------------------------------------------------------------

export interface BeatGrid {
  bpm: number;
  beat_times: number[];
  downbeat_times: number[];
}
export type Granularity = "beat" | "bar" | "phrase";
export const GRAN_STEP: Record<Granularity, number> = { beat: 1, bar: 4, phrase: 8 };

/** The beat fields of the editor state; the beat grid's controls set them. */
export interface BeatFields {
  beat?: BeatGrid | null;
  beatPhase?: number;
  gran?: Granularity;
  /** Beat times to snap to when no grid record is held. */
  beats?: number[];
}

export interface BeatDrawing {
  lines: { time: number; grid: boolean }[];
  anchor: number | null;
  /** The tempo shown on the timeline; 0 while none is known. */
  bpm: number;
}

/** The beat lines up to the span, the downbeat anchor and the tempo, from the beat fields. */
export function beatDrawing(src: BeatFields, span: number): BeatDrawing {
  const times = src.beat ? src.beat.beat_times : src.beats ?? [];
  const hasBeat = times.length > 1;
  const phase = src.beatPhase ?? 0;
  const step = GRAN_STEP[src.gran ?? "bar"] ?? 4;
  const isGrid = (z: number) => src.beat != null && (((z - phase) % step) + step) % step === 0;
  const lines: BeatDrawing["lines"] = [];
  for (let z = 0; z < times.length && times[z] <= span + 0.001; z++) lines.push({ time: times[z], grid: isGrid(z) });
  return {
    lines,
    anchor: hasBeat && src.beat ? times[Math.min(phase, times.length - 1)] : null,
    bpm: hasBeat && src.beat ? src.beat.bpm : 0,
  };
}

// ---- scrolling by itself -----------------------------------------------------------------

/** The scroll offset that brings x into view, or null when it lies well inside already. */
export function scrollToShow(x: number, scrollLeft: number, visible: number): number | null {
  if (x >= scrollLeft + EDGE_PX && x <= scrollLeft + visible - EDGE_PX) return null;
  return Math.max(0, x - visible / 2);
}

export interface FollowStep {
  /** The number of clips grew: scroll to the right end. */
  toEnd: boolean;
  /** Earliest start (seconds) among subtitles, then audio items, that were not there before. */
  showSub: number | null;
  showAudio: number | null;
}

/** Tracks the clip count and the subtitle and audio ids between changes; the first lists seen
 *  set the reference and scroll nothing. */
export function createFollower() {
  let clips: number | null = null;
  let subIds: Set<string> | null = null;
  let audioIds: Set<string> | null = null;
  let lastSubs: SubtitleItem[] | null = null;
  let lastAudios: AudioItem[] | null = null;

  const fresh = <T extends { id: string }>(items: T[], seen: Set<string> | null, start: (x: T) => number) => {
    if (!seen) return null;
    let best: number | null = null;
    for (const x of items) if (!seen.has(x.id) && (best === null || start(x) < best)) best = start(x);
    return best;
  };

  return {
    next(clipCount: number, subs: SubtitleItem[], audios: AudioItem[]): FollowStep {
      const step: FollowStep = { toEnd: clips !== null && clipCount > clips, showSub: null, showAudio: null };
      clips = clipCount;
      if (subs !== lastSubs) {
        step.showSub = fresh(subs, subIds, (s) => s.start);
        subIds = new Set(subs.map((s) => s.id));
        lastSubs = subs;
      }
      if (audios !== lastAudios) {
        step.showAudio = fresh(audios, audioIds, (a) => a.offset);
        audioIds = new Set(audios.map((a) => a.id));
        lastAudios = audios;
      }
      return step;
    },
  };
}

// ---- playback clock ----------------------------------------------------------------------

/** One tick of the clock: 0.1 s on, back to 0 from the end of the film or beyond. */
export const clockStep = (playhead: number, total: number) => (playhead >= total ? 0 : round2(playhead + CLOCK_STEP));

interface ClockModel {
  getState(): { playing: boolean; playhead: number; clips: TimelineClip[] };
  subscribe(fn: () => void): () => void;
  setPlayhead(s: number): void;
}

export interface Timers {
  every(fn: () => void, ms: number): unknown;
  stop(handle: unknown): void;
}

const realTimers: Timers = {
  every: (fn, ms) => setInterval(fn, ms),
  stop: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

/** Moves the playhead while playing where no clip is under it (between and after clips the
 *  monitor's video cannot); stops as soon as a clip is under the playhead. Returns its stop. */
export function startPlaybackClock(model: ClockModel, timers: Timers = realTimers): () => void {
  let handle: unknown = null;
  let clips: TimelineClip[] = [];
  let laid = layout(clips);
  const laidNow = () => {
    const s = model.getState();
    if (s.clips !== clips) {
      clips = s.clips;
      laid = layout(clips);
    }
    return laid;
  };
  const tick = () => model.setPlayhead(clockStep(model.getState().playhead, laidNow().total));
  const check = () => {
    const s = model.getState();
    const run = s.playing && !underPlayhead(laidNow().laid, s.playhead);
    if (run && handle === null) handle = timers.every(tick, CLOCK_MS);
    else if (!run && handle !== null) {
      timers.stop(handle);
      handle = null;
    }
  };
  const off = model.subscribe(check);
  check();
  return () => {
    off();
    if (handle !== null) timers.stop(handle);
    handle = null;
  };
}
