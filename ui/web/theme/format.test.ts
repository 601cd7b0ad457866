import { describe, expect, it } from "vitest";
import type { Shot } from "../bridge/types";
import { formatClock, previewFromHit, safeHex } from "./format";

const shot = (o: Partial<Shot>): Shot => ({
  id: "a", path: "/m/a.mp4", source: "a", thumb: "", start: 2, end: 6, score: 0.5, kind: "clip", ...o,
});

describe("formatClock", () => {
  it.each([
    [0, "0:00"], [75.9, "1:15"], [3600, "60:00"], [59.99, "0:59"], [60, "1:00"],
  ])("%s → %s", (s, out) => expect(formatClock(s)).toBe(out));
});

describe("previewFromHit", () => {
  it("keeps the range of a clip and picks the first non-empty hint", () => {
    expect(previewFromHit(shot({ speech: "", onscreen: "EXIT", caption: "a door" }))).toEqual({
      path: "/m/a.mp4", kind: "clip", name: "a", start: 2, end: 6, hint: "EXIT",
    });
  });
  it("drops an empty range and never gives a photo a range", () => {
    expect(previewFromHit(shot({ end: 2 }), "Name")).toEqual({ path: "/m/a.mp4", kind: "clip", name: "Name" });
    expect(previewFromHit(shot({ kind: "image" }))).toEqual({ path: "/m/a.mp4", kind: "image", name: "a" });
  });
});

describe("safeHex", () => {
  it.each([
    ["#a1B2c3", "#a1B2c3"], ["red", null], ["#fff", null], ["#123456;background:url(x)", null], [7, null],
  ])("%s", (v, out) => expect(safeHex(v)).toBe(out));
});
