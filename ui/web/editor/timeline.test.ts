import { describe, expect, it } from "vitest";
import type { Shot } from "../bridge/types";
import type { AudioItem, Scene, SubtitleItem, TimelineClip } from "./project";
import * as tl from "./timeline";

const clip = (id: string, binId: string, srcStart: number, srcEnd: number, extra: Partial<TimelineClip> = {}): TimelineClip => ({
  id, binId, label: binId, thumb: "", path: "/m/" + binId + ".mp4", kind: "clip", srcStart, srcEnd, ...extra,
});
const shot = (id: string, start: number, end: number): Shot => ({
  id, path: "/m/" + id + ".mp4", source: id + ".mp4", thumb: "th", start, end, score: 0.5, kind: "clip",
});
const scene = (pick: string, status: "ready" | "stale" | "generating" | "none", dur: number): Scene => ({
  id: "s-" + pick, line: "l", picks: [shot(pick, 0, 5)], chosen: 0, narrationText: "l",
  narration: { audioPath: "/n.wav", dur, status, cues: [] },
});
const times = (clips: TimelineClip[]) => tl.layout(clips).laid.map((c) => [c.binId, +c.start.toFixed(3), +c.dur.toFixed(3)]);

describe("layout and seeking", () => {
  it("lays clips end to end, a clip without source length still taking 0.1 s", () => {
    const { laid, total } = tl.layout([clip("a", "A", 2, 5), clip("b", "B", 4, 4), clip("c", "C", 1, 0.5), clip("d", "D", 0, 1.5)]);
    expect(laid.map((c) => [c.start, c.dur])).toEqual([[0, 3], [3, 0.1], [3.1, 0.1], [3.2, 1.5]]);
    expect(total).toBeCloseTo(4.7);
  });

  const laid = tl.layout([clip("a", "A", 0, 3), clip("b", "B", 0, 0.75)]).laid;
  it.each([
    // [x px, pps, snap, beats, span, expected seconds]
    ["empty timeline clamps to the 8 s span", 1000, 56, false, [], 8, 8],
    ["negative x clamps to 0", -40, 56, true, [], 8, 0],
    ["near a clip edge snaps to it", 3.1 * 56, 56, true, [], 8, 3],
    ["snapping off keeps the pointer time", 3.1 * 56, 56, false, [], 8, 3.1],
    ["farther than 8 px does not snap", 3.2 * 56, 56, true, [], 8, 3.2],
    ["beats are candidates too", 4.1 * 56, 56, true, [4.15], 8, 4.15],
    ["equally near: the earlier candidate in order wins", 80, 20, true, [3.25, 4.25], 8, 3.75],
    ["rounds to 0.01", 1.2345 * 56, 56, false, [], 8, 1.23],
  ])("%s", (_n, x, pps, snap, beats, span, want) => {
    expect(tl.seekTime(x as number, { pps: pps as number, snap: snap as boolean, beats: beats as number[], span: span as number, laid })).toBeCloseTo(want as number, 5);
  });

  it("span is at least 8 s and covers audio and subtitle ends", () => {
    const a = [{ offset: 5, dur: 6 } as AudioItem];
    const s = [{ start: 1, end: 13.5 } as SubtitleItem];
    expect([tl.span(2, [], []), tl.span(2, a, []), tl.span(2, a, s), tl.span(20, a, s)]).toEqual([8, 11, 13.5, 20]);
  });
});

describe("clip operations", () => {
  const base = [clip("a", "A", 10, 14), clip("b", "B", 0, 2)];

  it.each([
    ["split in the middle", 1.5, [["A", 0, 1.5], ["A", 1.5, 2.5], ["B", 4, 2]]],
    ["split in the second clip", 5, [["A", 0, 4], ["B", 4, 1], ["B", 5, 1]]],
    ["within 0.05 s of a clip start does nothing", 4.04, null],
    ["within 0.05 s of a clip end does nothing", 3.96, null],
    ["past the end does nothing", 7, null],
  ])("%s", (_n, playhead, want) => {
    const out = tl.splitAt(base, playhead as number);
    if (want === null) expect(out).toBeNull();
    else expect(times(out!)).toEqual(want);
  });

  it("split halves keep the source and get fresh, distinct ids", () => {
    const out = tl.splitAt([clip("a", "A", 10, 14, { narrationDriven: true })], 1)!;
    expect(out.map((c) => [c.srcStart, c.srcEnd, c.binId, c.narrationDriven])).toEqual([[10, 11, "A", true], [11, 14, "A", true]]);
    expect(new Set(out.map((c) => c.id)).size).toBe(2);
    expect(out.map((c) => c.id)).not.toContain("a");
  });

  it("removing one half of a split keeps the bin entry; removing the last clip of an entry drops it", () => {
    const bin = [shot("A", 10, 14), shot("B", 0, 2)];
    const clips = [clip("a1", "A", 10, 12), clip("a2", "A", 12, 14), clip("b", "B", 0, 2)];
    const r1 = tl.removeClip(clips, bin, "a1")!;
    expect([r1.clips.map((c) => c.id), r1.bin.map((b) => b.id)]).toEqual([["a2", "b"], ["A", "B"]]);
    const r2 = tl.removeClip(r1.clips, r1.bin, "a2")!;
    expect([r2.clips.map((c) => c.id), r2.bin.map((b) => b.id)]).toEqual([["b"], ["B"]]);
    expect(tl.removeClip(clips, bin, "nope")).toBeNull();
  });

  it("reorder moves the clip and the bin follows the first use of each entry", () => {
    const bin = [shot("A", 0, 1), shot("B", 0, 1), shot("C", 0, 1), shot("U", 0, 1)];
    const clips = [clip("a", "A", 0, 1), clip("b", "B", 0, 1), clip("c", "C", 0, 1)];
    const r = tl.reorder(clips, bin, 2, 0)!;
    expect([r.clips.map((c) => c.id), r.bin.map((b) => b.id)]).toEqual([["c", "a", "b"], ["C", "A", "B", "U"]]);
    expect([tl.reorder(clips, bin, 1, 1), tl.reorder(clips, bin, null, 1), tl.reorder(clips, bin, 0, 9)]).toEqual([null, null, null]);
  });

  const press = { x: 100, srcStart: 10, srcEnd: 14, start: 0 };
  it.each([
    // [case, side, pointer x, pps, snap, beats, srcStart, srcEnd]
    ["left trim inwards", "l", 156, 56, true, [], 11, 14],
    ["left trim keeps 0.2 s", "l", 1000, 56, true, [], 13.8, 14],
    ["left trim stops at source 0", "l", -2000, 56, true, [], 0, 14],
    ["right trim outwards has no source bound", "r", 100 + 56 * 10, 56, true, [], 10, 24],
    ["right trim keeps 0.2 s", "r", -1000, 56, true, [], 10, 10.2],
    ["right edge snaps to a near beat", "r", 100 + 56 * 1.05, 56, true, [5.1], 10, 15.1],
    ["right edge ignores beats with snapping off", "r", 100 + 56 * 1.05, 56, false, [5.1], 10, 15.05],
    ["left edge never snaps", "l", 156, 56, true, [1.02], 11, 14],
  ])("%s", (_n, side, x, pps, snap, beats, s, e) => {
    const [c] = tl.trimClip([clip("a", "A", 10, 14, { narrationDriven: true })], "a", side as "l" | "r", press, x as number, {
      pps: pps as number, snap: snap as boolean, beats: beats as number[],
    });
    expect([+c.srcStart.toFixed(4), +c.srcEnd.toFixed(4), c.narrationDriven]).toEqual([s, e, false]);
  });
});

describe("clips in step with the bin and narration", () => {
  const bin = [shot("A", 2, 6), shot("B", 0, 3)];
  it.each([
    ["new entries get one clip each in bin order", [], [], [["A", 2, 6, false], ["B", 0, 3, false]]],
    ["a ready narration drives an untrimmed clip", [clip("a", "A", 2, 6)], [scene("A", "ready", 1.5)], [["A", 2, 3.5, true], ["B", 0, 3, false]]],
    ["a stale narration returns a driven clip to its entry end", [clip("a", "A", 2, 3.5, { narrationDriven: true })], [scene("A", "stale", 1.5)], [["A", 2, 6, false], ["B", 0, 3, false]]],
    ["a generating narration does the same", [clip("a", "A", 2, 3.5, { narrationDriven: true })], [scene("A", "generating", 0)], [["A", 2, 6, false], ["B", 0, 3, false]]],
    ["a trimmed clip ignores narration", [clip("a", "A", 2.5, 5)], [scene("A", "ready", 1)], [["A", 2.5, 5, false], ["B", 0, 3, false]]],
    ["split clips stay as they are", [clip("a1", "A", 2, 4), clip("a2", "A", 4, 6)], [scene("A", "ready", 1)], [["A", 2, 4, false], ["A", 4, 6, false], ["B", 0, 3, false]]],
    ["a new clip for a narrated entry is driven", [], [scene("B", "ready", 2)], [["A", 2, 6, false], ["B", 0, 2, true]]],
    ["clips of removed entries go; bin order wins", [clip("z", "Z", 0, 1), clip("b", "B", 0, 3), clip("a", "A", 2, 6)], [], [["A", 2, 6, false], ["B", 0, 3, false]]],
  ])("%s", (_n, clips, scenes, want) => {
    const out = tl.syncClips(clips as TimelineClip[], bin, scenes as Scene[]);
    expect(out.map((c) => [c.binId, c.srcStart, c.srcEnd, c.narrationDriven ?? false])).toEqual(want);
  });

  it("running twice changes nothing more", () => {
    const once = tl.syncClips([], bin, [scene("A", "ready", 1)]);
    expect(tl.syncClips(once, bin, [scene("A", "ready", 1)])).toEqual(once);
  });
});

describe("subtitles and audio", () => {
  const sub: SubtitleItem = { id: "x", start: 2, end: 4, text: "hi" };
  const au: AudioItem = { id: "m", path: "/a.mp3", gain: 1, offset: 2, inPoint: 1, dur: 4, kind: "music", beat: true, label: "a.mp3" };
  it.each([
    ["move keeps the length", () => tl.moveSub([sub], "x", 5.004), [5, 7]],
    ["move stops at 0", () => tl.moveSub([sub], "x", -3), [0, 2]],
    ["left trim keeps 0.3 s", () => tl.trimSub([sub], "x", "l", 9), [3.7, 4]],
    ["left trim stops at 0", () => tl.trimSub([sub], "x", "l", -1), [0, 4]],
    ["right trim keeps 0.3 s", () => tl.trimSub([sub], "x", "r", 0), [2, 2.3]],
  ])("subtitle: %s", (_n, op, want) => {
    const [s] = op();
    expect([+s.start.toFixed(3), +s.end.toFixed(3)]).toEqual(want);
  });

  it.each([
    ["right trim floor", { start: 0.6, end: 2 }, "r", 0, [0.6, 0.9]],
    ["left trim floor", { start: 0, end: 1.2 }, "l", 5, [0.9, 1.2]],
  ])("subtitle %s stays at exactly two decimals", (_n, times, side, t, want) => {
    const [s] = tl.trimSub([{ ...sub, ...times }], "x", side as "l" | "r", t as number);
    expect([s.start, s.end]).toEqual(want);
  });

  it.each([
    // [case, op, offset, inPoint, dur]
    ["move stops at 0", () => tl.moveAudio([au], "m", -5), 0, 1, 4],
    ["left trim in", () => tl.trimAudio([au], "m", "l", 3), 3, 2, 3],
    ["left trim keeps 0.5 s", () => tl.trimAudio([au], "m", "l", 10), 5.5, 4.5, 0.5],
    ["left trim out stops at 0 and inPoint at 0", () => tl.trimAudio([au], "m", "l", -4), 0, 0, 6],
    ["right trim keeps 0.5 s", () => tl.trimAudio([au], "m", "r", 0), 2, 1, 0.5],
    ["right trim has no file bound", () => tl.trimAudio([au], "m", "r", 100), 2, 1, 98],
  ])("audio: %s", (_n, op, offset, inPoint, dur) => {
    const [a] = op();
    expect([a.offset, a.inPoint, a.dur]).toEqual([offset, inPoint, dur]);
  });

  it("lanes: touching items share, overlapping ones split, order is by start", () => {
    const items = [
      { id: "c", start: 5, end: 6 },
      { id: "a", start: 0, end: 2 },
      { id: "b", start: 2.0005, end: 4 },
      { id: "d", start: 3, end: 5 },
    ];
    const lanes = tl.packLanes(items, (x) => x.start, (x) => x.end).map((l) => l.map((x) => x.id));
    expect(lanes).toEqual([["a", "b", "c"], ["d"]]);
  });
});
