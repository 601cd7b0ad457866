import { describe, expect, it } from "vitest";
import * as bg from "./beatGrid";
import type { TimelineClip } from "./project";

const grid = (n: number, step = 0.5, downs?: number[]): bg.BeatGrid => {
  const beats = Array.from({ length: n }, (_, i) => +(i * step).toFixed(3));
  return { bpm: 120, beat_times: beats, downbeat_times: downs ?? beats.filter((_, i) => i % 4 === 0) };
};
const clip = (id: string, srcStart: number, srcEnd: number): TimelineClip => ({
  id, binId: id, label: id, thumb: "", path: "/m/" + id + ".mp4", kind: "clip", srcStart, srcEnd,
});
const lengths = (clips: TimelineClip[]) => clips.map((c) => +(c.srcEnd - c.srcStart).toFixed(3));

describe("grid times and lines", () => {
  it.each([
    // [granularity, beatPhase, expected beat indexes on the grid among 20 beats]
    ["beat", 0, Array.from({ length: 20 }, (_, i) => i)],
    ["bar", 0, [0, 4, 8, 12, 16]],
    ["bar", 1, [1, 5, 9, 13, 17]],
    ["phrase", 1, [1, 9, 17]],
    ["bar", 6, [2, 6, 10, 14, 18]],
  ] as const)("%s with phase %i", (gran, beatPhase, want) => {
    const beat = grid(20, 1);
    expect(bg.gridTimes({ beat, gran, beatPhase })).toEqual(want);
  });

  it("draws beats up to the span (+1 ms), marking grid times", () => {
    const f = { beat: grid(10), gran: "bar" as const, beatPhase: 1 };
    expect(bg.beatLines(f, 2.0005)).toEqual([
      { t: 0, grid: false }, { t: 0.5, grid: true }, { t: 1, grid: false }, { t: 1.5, grid: false }, { t: 2, grid: false },
    ]);
    expect(bg.beatLines({ ...f, beat: null }, 10)).toEqual([]);
  });

  it.each([
    // [case, grid, beatPhase, hasBeat, tempo, anchor, snap times]
    ["no grid", null, 0, false, 0, null, []],
    ["a single beat: no tempo, no anchor, still snapped to", { bpm: 90, beat_times: [1.2], downbeat_times: [] }, 0, false, 0, null, [1.2]],
    ["anchor at the phase beat", grid(4), 2, true, 120, 1, [0, 0.5, 1, 1.5]],
    ["a phase beyond the beats anchors at the last", grid(4), 9, true, 120, 1.5, [0, 0.5, 1, 1.5]],
  ] as const)("%s", (_n, beat, beatPhase, has, bpm, anchor, snaps) => {
    const b = beat as bg.BeatGrid | null;
    expect(bg.hasBeat(b)).toBe(has);
    expect(bg.tempo(b)).toBe(bpm);
    expect(bg.anchorTime({ beat: b, beatPhase })).toBe(anchor);
    expect(bg.beatTimes(b)).toEqual(snaps);
  });

  it.each([
    ["the first beat matching the first downbeat", grid(8, 0.5, [1.0004, 3]), 2],
    ["no downbeats", grid(8, 0.5, []), 0],
    ["a downbeat that is no beat", grid(8, 0.5, [0.25]), 0],
  ])("phase from detection: %s", (_n, beat, want) => {
    expect(bg.firstDownbeatPhase(beat)).toBe(want);
  });

  it.each([
    [1.2, 2], [1.25, 2], [1.26, 3], [-5, 0], [99, 7],
  ])("the beat nearest %d is index %i (the earlier of two equally near)", (t, want) => {
    expect(bg.nearestBeatIndex(grid(8), t)).toBe(want);
  });

  it("reads only well-formed detection answers", () => {
    expect(bg.readBeatGrid({ bpm: 100, beat_times: [0, 0.6], downbeat_times: [0] })).toEqual({ bpm: 100, beat_times: [0, 0.6], downbeat_times: [0] });
    expect(bg.readBeatGrid({ beat_times: [0, 0.6] })).toEqual({ bpm: 0, beat_times: [0, 0.6], downbeat_times: [] });
    for (const bad of [null, "x", { bpm: 1 }, { beat_times: [0, "1"] }, { beat_times: [0, Infinity] }, { beat_times: [], downbeat_times: {} }]) {
      expect(bg.readBeatGrid(bad)).toBeNull();
    }
  });
});

describe("tap tempo", () => {
  const run = (times: number[]) => times.reduce((s, now) => bg.tap(s, now), bg.noTaps());

  it.each([
    // [case, tap clock times in ms, tapCount, tapBpm]
    ["one tap: no tempo yet", [1000], 1, null],
    ["four taps 500 ms apart give 120 BPM", [0, 500, 1000, 1500], 4, 120],
    ["uneven taps: mean interval, one decimal", [0, 400, 1100], 3, 109.1],
    // After the pause the count starts again at 1 and the last tempo stays until the second new tap.
    ["a pause of more than 2.5 s starts over", [0, 500, 1000, 3501], 1, 120],
    ["... and the second new tap sets the new tempo", [0, 500, 1000, 3501, 4501], 2, 60],
    ["exactly 2.5 s is no pause", [0, 2500], 2, 24],
    // Nine taps: the first (far off) is dropped, the mean is over the last 7 intervals.
    ["the ninth tap drops the first", [0, 2000, 2600, 3200, 3800, 4400, 5000, 5600, 6200], 8, 100],
  ] as const)("%s", (_n, times, count, bpm) => {
    const s = run([...times]);
    expect(s.tapCount).toBe(count);
    expect(s.tapTimes.length).toBe(count);
    expect(s.tapBpm).toBe(bpm);
  });

  it("applying 120 BPM over 8 s gives beats 0 … 8.5 and downbeats every 2 s", () => {
    const g = bg.tapGrid(120, 8)!;
    expect(g.bpm).toBe(120);
    expect(g.beat_times).toEqual(Array.from({ length: 18 }, (_, i) => i * 0.5));
    expect(g.downbeat_times).toEqual([0, 2, 4, 6, 8]);
    expect(bg.tapGrid(null, 8)).toBeNull();
    expect(bg.tapGrid(0, 8)).toBeNull();
  });

  it("beat times of an uneven tempo are rounded to the millisecond without drifting", () => {
    const g = bg.tapGrid(109.1, 60)!;
    const period = 60 / 109.1;
    g.beat_times.forEach((t, i) => expect(Math.abs(t - i * period)).toBeLessThanOrEqual(0.0005 + 1e-9));
  });
});

describe("beat match cuts", () => {
  const every = (step: number, until: number) => Array.from({ length: Math.floor(until / step) + 1 }, (_, i) => +(i * step).toFixed(3));

  it.each([
    // [case, clip lengths, grid times, resulting lengths]
    ["grid every 2 s makes every clip 2 s", [3.3, 0.5, 2], every(2, 20), [2, 2, 2]],
    ["a grid time within 0.35 s of a cut is skipped", [1, 1, 1], every(0.3, 10), [0.6, 0.6, 0.6]],
    ["clips beyond the last grid time keep their lengths", [3, 3, 3], [0, 2, 4], [2, 2, 3]],
  ])("%s", (_n, lens, g, want) => {
    const clips = lens.map((l, i) => clip("c" + i, 10, 10 + l));
    const out = bg.beatMatch(clips, g)!;
    expect(lengths(out)).toEqual(want);
    out.forEach((c) => expect(c.srcStart).toBe(10));
  });

  it("keeps narration flags and leaves unmatched clips as the same objects", () => {
    const clips = [{ ...clip("a", 0, 3), narrationDriven: true }, clip("b", 0, 3)];
    const out = bg.beatMatch(clips, [0, 2])!;
    expect(out[0].narrationDriven).toBe(true);
    expect(out[1]).toBe(clips[1]);
    expect(bg.beatMatch([], [1])).toBeNull();
    expect(bg.beatMatch(clips, [])).toBeNull();
  });
});
