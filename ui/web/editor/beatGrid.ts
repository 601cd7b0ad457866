// The beat grid of the project's music bed: what the timeline draws and snaps to, the downbeat
// anchor, tap tempo and re-cutting the clips onto the grid. Pure functions over the editor's
// beat fields (`beat`, `gran`, `beatPhase`, the tap times); the editor model holds the fields.
import type { TimelineClip } from "./project";
import { clipDur } from "./timeline";

export interface BeatGrid {
  bpm: number;
  /** Timeline seconds, ascending. */
  beat_times: number[];
  /** A subset of the beat times. */
  downbeat_times: number[];
}

export type Gran = "beat" | "bar" | "phrase";
export const GRANS: Gran[] = ["beat", "bar", "phrase"];
export const GRAN_STEP: Record<Gran, number> = { beat: 1, bar: 4, phrase: 8 };

export const TAP_GAP_MS = 2500;
export const TAP_MAX = 8;
/** A cut lands on the first grid time more than this far after the previous cut. */
export const MATCH_MIN_GAP = 0.35;

export interface BeatFields {
  beat: BeatGrid | null;
  gran: Gran;
  beatPhase: number;
}

const isNum = (x: unknown): x is number => typeof x === "number" && Number.isFinite(x);

/** The answer of the beat detection as a grid, or null when it is not one. */
export function readBeatGrid(answer: unknown): BeatGrid | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  const list = (v: unknown) => (Array.isArray(v) && v.every(isNum) ? (v as number[]) : null);
  const beats = list(a.beat_times);
  const downs = list(a.downbeat_times ?? []);
  if (!beats || !downs) return null;
  return { bpm: isNum(a.bpm) ? a.bpm : 0, beat_times: beats, downbeat_times: downs };
}

export const hasBeat = (beat: BeatGrid | null) => !!beat && beat.beat_times.length > 1;

/** Every beat time: what seeks and clip trims snap to. */
export const beatTimes = (beat: BeatGrid | null): number[] => (beat ? beat.beat_times : []);

/** The tempo shown on the timeline: 0 without a usable grid. */
export const tempo = (beat: BeatGrid | null): number => (hasBeat(beat) ? beat!.bpm : 0);

const onGrid = (z: number, f: BeatFields) => {
  const step = GRAN_STEP[f.gran];
  return (((z - f.beatPhase) % step) + step) % step === 0;
};

/** The beats that fall on the grid of the chosen granularity, counted from the anchor beat. */
export function gridTimes(f: BeatFields): number[] {
  return beatTimes(f.beat).filter((_, z) => onGrid(z, f));
}

/** The lines the timeline draws: every beat within the span, marked when it is a grid time. */
export function beatLines(f: BeatFields, span: number): { t: number; grid: boolean }[] {
  const out: { t: number; grid: boolean }[] = [];
  const times = beatTimes(f.beat);
  for (let z = 0; z < times.length && times[z] <= span + 0.001; z++) out.push({ t: times[z], grid: onGrid(z, f) });
  return out;
}

/** Where the downbeat anchor stands, or null without a usable grid. */
export function anchorTime(f: Pick<BeatFields, "beat" | "beatPhase">): number | null {
  if (!hasBeat(f.beat)) return null;
  const times = f.beat!.beat_times;
  return times[Math.min(f.beatPhase, times.length - 1)];
}

/** The index of the first detected downbeat among the beats, else 0. */
export function firstDownbeatPhase(beat: BeatGrid): number {
  const d = beat.downbeat_times[0];
  if (d === undefined) return 0;
  const i = beat.beat_times.findIndex((b) => Math.abs(b - d) <= 0.001);
  return i < 0 ? 0 : i;
}

/** The index of the beat nearest to t (the earlier of two equally near), or null without beats. */
export function nearestBeatIndex(beat: BeatGrid | null, t: number): number | null {
  const times = beatTimes(beat);
  if (times.length === 0) return null;
  let best = 0;
  for (let i = 1; i < times.length; i++) if (Math.abs(times[i] - t) < Math.abs(times[best] - t)) best = i;
  return best;
}

export interface TapState {
  tapTimes: number[];
  tapCount: number;
  tapBpm: number | null;
}

export const noTaps = (): TapState => ({ tapTimes: [], tapCount: 0, tapBpm: null });

/** One press of the tap button at clock time `now` (milliseconds). */
export function tap(s: TapState, now: number): TapState {
  let taps = s.tapTimes;
  if (taps.length > 0 && now - taps[taps.length - 1] > TAP_GAP_MS) taps = [];
  taps = [...taps, now].slice(-TAP_MAX);
  let tapBpm = s.tapBpm;
  if (taps.length >= 2) {
    const mean = (taps[taps.length - 1] - taps[0]) / (taps.length - 1);
    if (mean > 0) tapBpm = Math.round((60000 / mean) * 10) / 10;
  }
  return { tapTimes: taps, tapCount: taps.length, tapBpm };
}

/** A grid at the tapped tempo from 0 over the span (and one beat beyond), a downbeat every 4. */
export function tapGrid(tapBpm: number | null, span: number): BeatGrid | null {
  if (!tapBpm || !(tapBpm > 0)) return null;
  const period = 60 / tapBpm;
  const beats: number[] = [];
  for (let t = 0; t <= span + period; t += period) beats.push(Math.round(t * 1000) / 1000);
  return { bpm: tapBpm, beat_times: beats, downbeat_times: beats.filter((_, i) => i % 4 === 0) };
}

/** The clips re-cut so that every cut falls on a grid time, or null when there is nothing to
 *  match. Each clip ends on the first grid time more than 0.35 s after the previous cut; clips
 *  beyond the last grid time keep their lengths. */
export function beatMatch(clips: TimelineClip[], grid: number[]): TimelineClip[] | null {
  if (grid.length === 0 || clips.length === 0) return null;
  let pos = 0;
  return clips.map((c) => {
    const g = grid.find((x) => x > pos + MATCH_MIN_GAP);
    if (g === undefined) {
      pos += clipDur(c);
      return c;
    }
    const out = { ...c, srcEnd: c.srcStart + (g - pos) };
    pos = g;
    return out;
  });
}
