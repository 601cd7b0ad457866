// The timeline's arithmetic and its editing operations, as pure functions over the project's
// lists: laying out clips, snapping, trimming, splitting, removing, reordering, keeping the
// clips in step with the bin and the narration, and moving or trimming subtitles and audio.
import type { Shot } from "../bridge/types";
import { newId, type AudioItem, type Scene, type SubtitleItem, type TimelineClip } from "./project";

export const PPS_DEFAULT = 56;
export const PPS_MIN = 24;
export const PPS_MAX = 120;
export const PPS_STEP = 12;
export const SNAP_PX = 8;
export const MIN_SPAN = 8;

export const round2 = (x: number) => Math.round(x * 100) / 100;
const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

export interface LaidClip extends TimelineClip {
  start: number;
  dur: number;
}

export const clipDur = (c: TimelineClip) => Math.max(0.1, c.srcEnd - c.srcStart);

/** The clips end to end in list order, each with its timeline start and length. */
export function layout(clips: TimelineClip[]): { laid: LaidClip[]; total: number } {
  // Runs on every change of a drag; Object.assign copies a clip several times faster here
  // than a spread with added fields.
  let t = 0;
  const laid: LaidClip[] = new Array(clips.length);
  for (let i = 0; i < clips.length; i++) {
    const dur = clipDur(clips[i]);
    laid[i] = Object.assign({}, clips[i], { start: t, dur });
    t += dur;
  }
  return { laid, total: t };
}

/** The length the timeline can be sought over: never less than 8 seconds. */
export function span(total: number, audios: AudioItem[], subtitles: SubtitleItem[]): number {
  let s = Math.max(MIN_SPAN, total);
  for (const a of audios) s = Math.max(s, a.offset + a.dur);
  for (const x of subtitles) s = Math.max(s, x.end);
  return s;
}

export const zoomIn = (pps: number) => Math.min(PPS_MAX, pps + PPS_STEP);
export const zoomOut = (pps: number) => Math.max(PPS_MIN, pps - PPS_STEP);

export function underPlayhead(laid: LaidClip[], playhead: number): LaidClip | null {
  return laid.find((c) => c.start <= playhead && playhead < c.start + c.dur) ?? null;
}

export function currentSub(subs: SubtitleItem[], playhead: number): SubtitleItem | null {
  return subs.find((s) => s.start <= playhead && playhead < s.end) ?? null;
}

/** The nearest candidate closer than 8 pixels at this zoom; the earliest of equally near wins. */
function nearest(t: number, candidates: number[], pps: number): number | null {
  let best: number | null = null;
  let bestD = SNAP_PX / pps;
  for (const c of candidates) {
    const d = Math.abs(c - t);
    if (d < bestD) {
      best = c;
      bestD = d;
    }
  }
  return best;
}

/** The playhead time for a pointer position in the timeline's content. */
export function seekTime(x: number, o: { pps: number; span: number; snap: boolean; laid: LaidClip[]; beats: number[] }): number {
  let t = clamp(x / o.pps, 0, o.span);
  if (o.snap) {
    const cands = [0];
    for (const c of o.laid) cands.push(c.start, c.start + c.dur);
    cands.push(...o.beats);
    const hit = nearest(t, cands, o.pps);
    if (hit !== null) t = hit;
  }
  return round2(t);
}

// ---- clips -------------------------------------------------------------------------------

/** The clip that Split would cut at this playhead, or none when it lies within 0.05 s of an end. */
export function splitTarget(laid: LaidClip[], playhead: number): LaidClip | null {
  return laid.find((c) => c.start + 0.05 < playhead && playhead < c.start + c.dur - 0.05) ?? null;
}

/** The clips with the one under the playhead cut in two, or null when nothing is cut. */
export function splitAt(clips: TimelineClip[], playhead: number): TimelineClip[] | null {
  const target = splitTarget(layout(clips).laid, playhead);
  if (!target) return null;
  const cut = target.srcStart + (playhead - target.start);
  const i = clips.findIndex((c) => c.id === target.id);
  const c = clips[i];
  const a = { ...c, id: newId("tl"), srcEnd: cut };
  const b = { ...c, id: newId("tl"), srcStart: cut };
  return [...clips.slice(0, i), a, b, ...clips.slice(i + 1)];
}

/** The clips and bin after removing a clip; its bin entry goes when no other clip uses it. */
export function removeClip(clips: TimelineClip[], bin: Shot[], id: string): { clips: TimelineClip[]; bin: Shot[] } | null {
  const gone = clips.find((c) => c.id === id);
  if (!gone) return null;
  const rest = clips.filter((c) => c.id !== id);
  const keep = rest.some((c) => c.binId === gone.binId);
  return { clips: rest, bin: keep ? bin : bin.filter((b) => b.id !== gone.binId) };
}

/** The bin in the order its entries are first used by the clips, unused entries after. */
export function binFollowingClips(clips: TimelineClip[], bin: Shot[]): Shot[] {
  const byId = new Map(bin.map((b) => [b.id, b]));
  const out: Shot[] = [];
  const placed = new Set<string>();
  for (const c of clips) {
    const b = byId.get(c.binId);
    if (b && !placed.has(b.id)) {
      placed.add(b.id);
      out.push(b);
    }
  }
  for (const b of bin) if (!placed.has(b.id)) out.push(b);
  return out;
}

/** The clips and bin with the clip at `from` moved to `to`, or null when nothing moves. */
export function reorder(clips: TimelineClip[], bin: Shot[], from: number | null, to: number): { clips: TimelineClip[]; bin: Shot[] } | null {
  if (from === null || from === to || from < 0 || from >= clips.length || to < 0 || to >= clips.length) return null;
  const next = clips.slice();
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return { clips: next, bin: binFollowingClips(next, bin) };
}

export interface TrimPress {
  x: number;
  srcStart: number;
  srcEnd: number;
  start: number;
}

/** One clip trimmed by a drag from `press` to pointer `x`; right edges snap to beats. */
export function trimClip(
  clips: TimelineClip[],
  id: string,
  side: "l" | "r",
  press: TrimPress,
  x: number,
  o: { pps: number; snap: boolean; beats: number[] },
): TimelineClip[] {
  const delta = (x - press.x) / o.pps;
  return clips.map((c) => {
    if (c.id !== id) return c;
    if (side === "l") {
      return { ...c, srcStart: Math.min(press.srcEnd - 0.2, Math.max(0, press.srcStart + delta)), narrationDriven: false };
    }
    const floor = press.srcStart + 0.2;
    let end = Math.max(floor, press.srcEnd + delta);
    if (o.snap && o.beats.length > 0) {
      const edge = press.start + (end - press.srcStart);
      const beat = nearest(edge, o.beats, o.pps);
      if (beat !== null) end = Math.max(floor, press.srcStart + (beat - press.start));
    }
    return { ...c, srcEnd: end, narrationDriven: false };
  });
}

/** The narration length that drives a bin entry's clip: the ready narration of the scene whose
 *  chosen pick is that entry. */
export function narrDur(scenes: Scene[], binId: string): number | null {
  for (const s of scenes) {
    if (s.picks[s.chosen]?.id !== binId) continue;
    if (s.narration && s.narration.status === "ready") return s.narration.dur;
  }
  return null;
}

const near = (a: number, b: number) => Math.abs(a - b) <= 0.001;

/** The clips brought in step with the bin and the narration: one clip per new entry, clips of
 *  removed entries dropped, bin order kept, narration-driven lengths followed. */
export function syncClips(clips: TimelineClip[], bin: Shot[], scenes: Scene[]): TimelineClip[] {
  const groups = new Map<string, TimelineClip[]>();
  for (const c of clips) {
    const g = groups.get(c.binId);
    if (g) g.push(c);
    else groups.set(c.binId, [c]);
  }
  const out: TimelineClip[] = [];
  for (const b of bin) {
    const nd = narrDur(scenes, b.id);
    const g = groups.get(b.id);
    if (!g || g.length === 0) {
      out.push({
        id: newId("tl"),
        binId: b.id,
        label: b.source,
        thumb: b.thumb,
        path: b.path,
        kind: b.kind,
        srcStart: b.start,
        srcEnd: b.start + (nd ?? b.end - b.start),
        narrationDriven: nd !== null,
      });
    } else if (g.length === 1) {
      const c = g[0];
      const untrimmed = near(c.srcStart, b.start) && near(c.srcEnd, b.end);
      if (c.narrationDriven || untrimmed) {
        if (nd !== null) {
          const srcEnd = c.srcStart + nd;
          out.push(c.srcEnd === srcEnd && c.narrationDriven ? c : { ...c, srcEnd, narrationDriven: true });
        } else if (c.narrationDriven) out.push({ ...c, srcEnd: b.end, narrationDriven: false });
        else out.push(c);
      } else out.push(c);
    } else out.push(...g);
  }
  return out;
}

// ---- subtitles and audio -----------------------------------------------------------------

export function moveSub(subs: SubtitleItem[], id: string, t: number): SubtitleItem[] {
  return subs.map((s) => {
    if (s.id !== id) return s;
    const start = round2(Math.max(0, t));
    return { ...s, start, end: round2(start + Math.max(0.3, s.end - s.start)) };
  });
}

export function trimSub(subs: SubtitleItem[], id: string, side: "l" | "r", t: number): SubtitleItem[] {
  return subs.map((s) => {
    if (s.id !== id) return s;
    // Subtitle times stay at two decimals, the 0.3 s floor included.
    if (side === "l") return { ...s, start: round2(Math.max(0, Math.min(s.end - 0.3, round2(t)))) };
    return { ...s, end: round2(Math.max(s.start + 0.3, round2(t))) };
  });
}

export function moveAudio(items: AudioItem[], id: string, t: number): AudioItem[] {
  return items.map((a) => (a.id === id ? { ...a, offset: round2(Math.max(0, t)) } : a));
}

export function trimAudio(items: AudioItem[], id: string, side: "l" | "r", t: number): AudioItem[] {
  return items.map((a) => {
    if (a.id !== id) return a;
    if (side === "r") return { ...a, dur: round2(Math.max(a.offset + 0.5, round2(t)) - a.offset) };
    const end = a.offset + a.dur;
    const offset = Math.max(0, Math.min(end - 0.5, round2(t)));
    return {
      ...a,
      offset,
      inPoint: round2(Math.max(0, a.inPoint + (offset - a.offset))),
      dur: round2(end - offset),
    };
  });
}

/** Items packed into lanes: each into the first lane free by its start (touching items share). */
export function packLanes<T>(items: T[], start: (x: T) => number, end: (x: T) => number): T[][] {
  const sorted = items.map((x, i) => ({ x, i })).sort((a, b) => start(a.x) - start(b.x) || a.i - b.i);
  const lanes: { end: number; items: T[] }[] = [];
  for (const { x } of sorted) {
    const lane = lanes.find((l) => l.end <= start(x) + 0.001);
    if (lane) {
      lane.items.push(x);
      lane.end = end(x);
    } else lanes.push({ end: end(x), items: [x] });
  }
  return lanes.map((l) => l.items);
}
