import { describe, expect, it } from "vitest";
import type { Shot } from "../bridge/types";
import type { Scene } from "./project";
import { layout } from "./timeline";
import { cueTexts, cuesOf, narrSceneByBin, narrationBlocks, narrationCues, sceneTopScore } from "./narration";

const shot = (id: string, score: number | null = 0.5): Shot =>
  ({ id, path: `/m/${id}.mp4`, source: `${id}.mp4`, thumb: "", start: 0, end: 5, kind: "clip", score }) as unknown as Shot;

const scene = (id: string, picks: Shot[], status: "ready" | "stale" | "none", dur = 4, text = ""): Scene => ({
  id,
  line: `line ${id}`,
  picks,
  chosen: 0,
  narrationText: text,
  narration: { audioPath: `/n/${id}.wav`, dur, status, cues: [] },
});

describe("narration cues", () => {
  it.each([
    ["two sentences over 4 s from 10 s", "Hello there.Second line!", 10, 4, [[10, 12], [12, 14]]],
    ["blank text", "   ", 0, 4, []],
    ["no length", "Hi.", 0, 0, []],
    ["short narration: the first cue takes it all", "A. B. C.", 0, 0.5, [[0, 0.5], [0.5, 0.5], [0.5, 0.5]]],
    ["CJK sentence marks", "你好。再见！", 0, 2, [[0, 1], [1, 2]]],
  ])("%s", (_name, text, start, len, want) => {
    const got = cuesOf(text, start, len).map((c) => [c.start, c.end]);
    expect(got.length).toBe(want.length);
    got.forEach((g, i) => {
      expect(g[0]).toBeCloseTo(want[i][0], 6);
      expect(g[1]).toBeCloseTo(want[i][1], 6);
    });
  });

  it("breaks a long sentence into lines of at most 84 code points, timed by length", () => {
    const words = Array.from({ length: 40 }, (_, i) => `wörd${i}`).join(" ");
    const texts = cueTexts(words);
    expect(texts.length).toBeGreaterThan(1);
    for (const t of texts) expect([...t].length).toBeLessThanOrEqual(84);
    expect(texts.join(" ")).toBe(words);
    const cues = cuesOf(words, 0, 10);
    const total = texts.reduce((a, t) => a + [...t].length, 0);
    expect(cues[0].end - cues[0].start).toBeCloseTo((10 * [...texts[0]].length) / total, 6);
    expect(cues[cues.length - 1].end).toBe(10);
    expect(cueTexts("x".repeat(100))).toEqual(["x".repeat(100)]);
  });
});

describe("narration lookups", () => {
  it("gives every clip of a ready scene's chosen pick the narration at its own start", () => {
    const a = shot("a", 0.9), b = shot("b", 0.45), c = shot("c");
    const scenes = [scene("s1", [a], "ready", 3, "Said text."), scene("s2", [b], "stale"), scene("s3", [c, a], "ready")];
    const byBin = narrSceneByBin(scenes);
    expect([...byBin.keys()]).toEqual(["a", "c"]);
    const clip = (id: string, binId: string, s: number, e: number) =>
      ({ id, binId, label: id, thumb: "", path: "", kind: "clip", srcStart: s, srcEnd: e });
    const { laid } = layout([clip("t1", "a", 0, 2), clip("t2", "a", 2, 5), clip("t3", "b", 0, 1), clip("t4", "c", 0, 2)]);
    expect(narrationBlocks(laid, byBin)).toEqual([
      { id: "t1", start: 0, dur: 3, label: "Said text." },
      { id: "t2", start: 2, dur: 3, label: "Said text." },
      { id: "t4", start: 6, dur: 4, label: "line s3" },
    ]);
    expect(narrationCues(laid, byBin).map((q) => q.start)).toEqual([0, 2, 6]);
  });

  it("takes the top score over all picks, 1 when there is none", () => {
    expect(sceneTopScore([scene("s", [shot("a", 0.9), shot("b", 0.2)], "none")])).toBe(0.9);
    expect(sceneTopScore([])).toBe(1);
    expect(sceneTopScore([scene("s", [shot("a", 0)], "none")])).toBe(1);
  });
});
