import { describe, expect, it } from "vitest";
import { createAppStore } from "../store/appStore";
import { createEditorModel } from "./editorModel";
import type { Cue, NarrationBlock } from "./narration";
import type { AudioItem, SubtitleItem, TimelineClip } from "./project";
import { layout } from "./timeline";
import * as v from "./timelineView";

const clip = (id: string, len: number): TimelineClip => ({ id, binId: id, label: id, thumb: "", path: "/m/" + id + ".mp4", kind: "clip", srcStart: 0, srcEnd: len });
const sub = (id: string, start: number, end: number): SubtitleItem => ({ id, start, end, text: id });
const au = (id: string, offset: number, dur: number): AudioItem => ({ id, path: "/a/" + id + ".mp3", gain: 1, offset, inPoint: 0, dur, kind: "music", beat: false, label: "" });

describe("geometry", () => {
  it.each([
    // [box, width at 56 px/s, expected px]
    ["clip leaves a 2 px gap", v.clipWidth(2, 56), 110],
    ["a tiny clip keeps 8 px", v.clipWidth(0.1, 24), 8],
    ["audio", v.audioWidth(3, 56), 168],
    ["short audio keeps 10 px", v.audioWidth(0.1, 24), 10],
    ["subtitle", v.subWidth(1, 1.5, 120), 60],
    ["short subtitle keeps 10 px", v.subWidth(1, 1.1, 24), 10],
    ["narration block keeps 8 px", v.blockWidth(0.2, 24), 8],
    ["cue keeps 10 px", v.cueWidth(2, 2, 56), 10],
  ])("%s", (_n, got, want) => expect(got).toBeCloseTo(want as number, 6));

  it("content end covers every lane; the width adds 1.5 s only to a non-empty content", () => {
    const blocks: NarrationBlock[] = [{ id: "tl1", start: 4, dur: 9, label: "" }];
    const cues: Cue[] = [{ start: 4, end: 13.5, text: "x" }];
    expect(v.contentEnd(5, [au("a", 2, 4)], [sub("s", 1, 7)], [], [])).toBe(7);
    expect(v.contentEnd(5, [], [], blocks, [])).toBe(13);
    expect(v.contentEnd(5, [], [], blocks, cues)).toBe(13.5);
    expect(v.contentWidth(10, 56, 300)).toBe(644);
    expect(v.contentWidth(0, 56, 300)).toBe(300);
    expect(v.contentWidth(1, 56, 900)).toBe(900);
    // Ticks at every second up to the width over pps, rounded up; only those asked for.
    expect(v.rulerTicks(644, 56)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
    expect(v.rulerTicks(644, 56, 3.5, 6.2)).toEqual([3, 4, 5, 6]);
  });

  it("the clips in view are those a window reaches, at any length of cut", () => {
    const { laid } = layout(Array.from({ length: 300 }, (_, i) => clip("c" + i, 0.5 + (i % 7) * 0.8)));
    for (const [a, b] of [[0, 0], [10, 30], [100.2, 100.3], [0, 1e9], [1e6, 2e6]]) {
      const want = laid.filter((c) => c.start + c.dur >= a && c.start <= b).map((c) => c.id);
      expect(v.clipsInView(laid, a, b).map((c) => c.id)).toEqual(want);
    }
    expect(v.clipsInView([], 0, 10)).toEqual([]);
  });

  it("pointer positions and moves stay at or after 0", () => {
    expect(v.pointerTime(150, 50, 60, 40)).toBe(4);
    expect(v.pointerTime(10, 50, 0, 40)).toBe(0);
    expect([v.dragStart(5, 1.5), v.dragStart(1, 1.5)]).toEqual([3.5, 0]);
  });

  it("bands: lanes packed per kind, optional bands only when they hold something", () => {
    const b = v.bands(2, [au("a", 0, 4), au("b", 2, 3), au("c", 4, 1)], [sub("s", 0, 1), sub("t", 1, 2)], [], []);
    expect(b.audioLanes.map((l) => l.map((a) => a.id))).toEqual([["a", "c"], ["b"]]);
    expect(b.subLanes.map((l) => l.map((s) => s.id))).toEqual([["s", "t"]]);
    expect([b.main, b.narration, b.cues, b.empty, b.height]).toEqual([true, false, false, false, 24 + 70 + 2 * 30 + 26]);
    const none = v.bands(0, [], [], [], []);
    expect([none.main, none.empty, none.height]).toEqual([false, true, 24]);
    const narr = v.bands(0, [], [], [{ id: "x", start: 0, dur: 1, label: "" }], [{ start: 0, end: 1, text: "" }]);
    expect([narr.empty, narr.height]).toEqual([false, 24 + 30 + 24]);
  });
});

describe("beat drawing", () => {
  const grid = (times: number[], bpm = 120) => ({ bpm, beat_times: times, downbeat_times: [] });
  const tens = Array.from({ length: 12 }, (_, i) => i);
  it.each([
    // [case, fields, span, grid beat indexes, anchor, bpm, number of lines]
    ["no grid draws nothing", {}, 8, [], null, 0, 0],
    ["one beat: a line to snap to, no tempo and no anchor", { beat: grid([2]) }, 8, [0], null, 0, 1],
    ["bars from phase 1", { beat: grid(tens), beatPhase: 1, gran: "bar" }, 20, [1, 5, 9], 1, 120, 12],
    ["phrases from phase 1", { beat: grid(tens), beatPhase: 1, gran: "phrase" }, 20, [1, 9], 1, 120, 12],
    ["every beat", { beat: grid(tens), gran: "beat" }, 20, tens, 0, 120, 12],
    ["lines stop at the span", { beat: grid(tens), gran: "beat" }, 4.0005, [0, 1, 2, 3, 4], 0, 120, 5],
    ["the anchor stays on the last beat", { beat: grid([0, 1, 2]), beatPhase: 7 }, 8, [], 2, 120, 3],
    ["plain beat times are drawn without grid or anchor", { beats: [1, 2, 3] }, 8, [], null, 0, 3],
  ])("%s", (_n, fields, span, gridIdx, anchor, bpm, count) => {
    const d = v.beatDrawing(fields as v.BeatFields, span as number);
    expect(d.lines.length).toBe(count);
    expect(d.lines.flatMap((l, i) => (l.grid ? [i] : []))).toEqual(gridIdx);
    expect([d.anchor, d.bpm]).toEqual([anchor, bpm]);
  });
});

describe("scrolling by itself", () => {
  it.each([
    // [x, scrollLeft, visible, expected]
    ["well inside", 500, 200, 800, null],
    ["within 40 px of the right edge", 970, 200, 800, 570],
    ["within 40 px of the left edge", 230, 200, 800, 0],
    ["outside to the right", 3000, 0, 800, 2600],
  ])("%s", (_n, x, left, w, want) => expect(v.scrollToShow(x as number, left as number, w as number)).toBe(want));

  it("follows growth of the clips and the earliest new subtitle or audio item", () => {
    const f = v.createFollower();
    const subs1 = [sub("a", 9, 10)];
    const aud1 = [au("m", 0, 4)];
    // The first lists seen are the reference.
    expect(f.next(3, subs1, aud1)).toEqual({ toEnd: false, showSub: null, showAudio: null });
    const subs2 = [...subs1, sub("c", 30, 31), sub("b", 12, 13)];
    expect(f.next(5, subs2, aud1)).toEqual({ toEnd: true, showSub: 12, showAudio: null });
    // Moving an item (same ids) and removing clips scroll nothing.
    expect(f.next(4, subs2.map((s) => ({ ...s, start: s.start + 1 })), aud1)).toEqual({ toEnd: false, showSub: null, showAudio: null });
    expect(f.next(4, subs2, [au("m", 0, 4), au("n", 6, 2)])).toEqual({ toEnd: false, showSub: null, showAudio: 6 });
  });
});

describe("playback clock", () => {
  function fakeTimers() {
    let fn: (() => void) | null = null;
    return {
      timers: { every: (f: () => void) => ((fn = f), 1), stop: () => void (fn = null) },
      running: () => fn !== null,
      tick: (n = 1) => {
        for (let i = 0; i < n; i++) fn?.();
      },
    };
  }

  it.each([
    [0, 5, 0.1],
    [4.95, 5, 5.05],
    [5, 5, 0],
    [7, 5, 0],
    [0.29, 0, 0],
  ])("step from %s with a film of %s s → %s", (p, total, want) => expect(v.clockStep(p, total)).toBe(want));

  it("runs only while playing with no clip under the playhead, and stops on reaching one", () => {
    const ed = createEditorModel(createAppStore());
    const ft = fakeTimers();
    const stop = v.startPlaybackClock(ed, ft.timers);
    ed.applyProject({ clips: [clip("a", 1)] });
    ed.setPlayhead(0.5);
    ed.setPlaying(true);
    expect(ft.running()).toBe(false);
    // Past the film's end the clock takes over and restarts it at 0, where a clip is under
    // the playhead again and the clock stops.
    ed.setPlayhead(1.2);
    expect(ft.running()).toBe(true);
    ft.tick();
    expect([ed.getState().playhead, ft.running()]).toEqual([0, false]);
    ed.setPlayhead(3);
    expect(ft.running()).toBe(true);
    ed.setPlaying(false);
    expect(ft.running()).toBe(false);
    ed.setPlaying(true);
    stop();
    expect(ft.running()).toBe(false);
  });
});
