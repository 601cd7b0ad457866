import { describe, expect, it } from "vitest";
import type { SubtitleItem, SubtitleStyle } from "./project";
import * as sb from "./subtitles";

const base: SubtitleStyle = { size: 64, color: "#FFFFFF", position: "bottom" };
const line = (id: string, style?: SubtitleStyle): SubtitleItem => ({ id, start: 0, end: 1, text: id, ...(style ? { style } : {}) });

describe("transcript to subtitle lines", () => {
  const voice = { offset: 10, inPoint: 2, dur: 5 };
  const times = (lines: SubtitleItem[]) => lines.map((l) => [l.start, l.end, l.text]);

  it.each([
    // [case, item window, segments, lines]
    ["segments map into the item's window, the last cut at its end", voice,
      [{ start: 1, end: 3, text: "one" }, { start: 3, end: 6.5, text: "two" }, { start: 6.5, end: 9, text: "three" }],
      [[10, 11, "one"], [11, 14.5, "two"], [14.5, 15, "three"]]],
    ["an overlap of 0.15 s is dropped, 0.25 s kept", voice,
      [{ start: 0, end: 2.15, text: "a" }, { start: 6.75, end: 9, text: "b" }],
      [[14.75, 15, "b"]]],
    ["exactly 0.2 s is kept", { offset: 0, inPoint: 0, dur: 10 }, [{ start: 1.1, end: 1.3, text: "x" }], [[1.1, 1.3, "x"]]],
    ["blank text is dropped, other text trimmed", { offset: 0, inPoint: 0, dur: 10 },
      [{ start: 0, end: 1, text: "   " }, { start: 1, end: 2, text: "  hi there \n" }], [[1, 2, "hi there"]]],
    ["segments wholly outside the window make nothing", voice, [{ start: 8, end: 9, text: "late" }, { start: 0, end: 1, text: "early" }], []],
    ["times are rounded to two decimals", { offset: 1.004, inPoint: 0, dur: 10 }, [{ start: 0.333, end: 1.6666, text: "r" }], [[1.34, 2.67, "r"]]],
  ])("%s", (_n, item, segs, want) => {
    const out = sb.segmentsToLines(item, segs);
    expect(times(out)).toEqual(want);
    expect(new Set(out.map((l) => l.id)).size).toBe(out.length);
    out.forEach((l) => expect(l.id).toMatch(/^tx\d+$/));
  });

  it("reads only well-formed segments", () => {
    expect(sb.readSegments(null)).toEqual([]);
    expect(sb.readSegments([{ start: 0, end: 1, text: "a" }, { start: "0", end: 1, text: "b" }, { start: 0, end: NaN, text: "c" }, null, { start: 0, end: 1 }]))
      .toEqual([{ start: 0, end: 1, text: "a" }]);
  });

  it("a line added at playhead 3.456 spans 3.46–5.96", () => {
    const l = sb.newLineAt(3.456, "New text");
    expect([l.start, l.end, l.text]).toEqual([3.46, 5.96, "New text"]);
  });
});

describe("subtitle styles", () => {
  const subs = [line("a", { size: 48, color: "#FFD54A", position: "top" }), line("b"), line("c", { size: 64, color: "#111111", position: "bottom" })];

  it.each([
    // [selected, key, common value]
    [["a", "b"], "size", null],
    [["b", "c"], "size", 64],
    [["b", "c"], "color", null],
    [["b"], "position", "bottom"],
    [[], "size", null],
  ] as const)("common %s of %j", (sel, key, want) => {
    expect(sb.commonStyle(subs, [...sel], base, key)).toBe(want);
  });

  it("applying a size to two lines keeps each one's colour and position and leaves others alone", () => {
    const out = sb.applySelStyle(subs, ["a", "b"], base, { size: 64 });
    expect(out[0].style).toEqual({ size: 64, color: "#FFD54A", position: "top" });
    expect(out[1].style).toEqual({ size: 64, color: "#FFFFFF", position: "bottom" });
    expect(out[2]).toBe(subs[2]);
    expect(base.size).toBe(64);
    expect(sb.commonStyle(out, ["a", "b"], base, "size")).toBe(64);
  });

  it("updates one line by id", () => {
    const out = sb.updateSub(subs, "b", { text: "new" });
    expect(out.map((s) => s.text)).toEqual(["a", "new", "c"]);
    expect(out[0]).toBe(subs[0]);
  });
});
