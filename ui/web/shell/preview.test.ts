import { describe, expect, it } from "vitest";
import { createProxyShare } from "../editor/playback";
import { leftRange, loopPoint, matchRange, position } from "./previewLogic";

const clip = (start: number, end: number) => ({ path: "/a.mp4", kind: "clip", name: "a", start, end });

describe("preview match range", () => {
  it("lasts at least a second and stays inside the file", () => {
    expect(matchRange(clip(12, 12.4), 0)).toEqual({ start: 12, end: 13 });
    expect(matchRange(clip(30, 34), 20)).toEqual({ start: 19, end: 20 });
    expect(matchRange({ ...clip(1, 2), kind: "image" }, 10)).toBeNull();
    expect(matchRange({ path: "/a.mp4", kind: "clip", name: "a" }, 10)).toBeNull();
  });
  it("turns early at the file's end and notices seeks outside", () => {
    expect(loopPoint({ start: 8, end: 10 }, 10)).toBeCloseTo(9.7);
    expect(loopPoint({ start: 2, end: 4 }, 10)).toBe(4);
    expect([leftRange({ start: 2, end: 4 }, 1.8), leftRange({ start: 2, end: 4 }, 1.6)]).toEqual([false, true]);
    expect([position(5, 0), position(5, 10), position(20, 10)]).toEqual([0, 50, 100]);
  });
});

describe("shared playback copies", () => {
  const setup = () => {
    const timers: (() => void)[] = [];
    const calls: string[] = [];
    let answer!: (v: string) => void;
    const share = createProxyShare({
      convert: (p) => {
        calls.push("convert " + p);
        return new Promise((r) => (answer = r));
      },
      cancel: async (p) => void calls.push("cancel " + p),
      url: (p) => "url:" + p,
      later: (fn) => void timers.push(fn),
    });
    return { share, calls, timers, answer: (v: string) => answer(v) };
  };
  it("converts once for two users and cancels only after the last leaves", () => {
    const { share, calls, timers } = setup();
    void share.take("/a");
    void share.take("/a");
    share.release("/a");
    timers.shift()!();
    expect(calls).toEqual(["convert /a"]);
    share.release("/a");
    timers.shift()!();
    expect(calls).toEqual(["convert /a", "cancel /a"]);
  });
  it("keeps a conversion when its user comes back in time, and remembers the copy", async () => {
    const { share, calls, timers, answer } = setup();
    const first = share.take("/a");
    share.release("/a");
    const again = share.take("/a");
    timers.shift()!();
    expect(calls).toEqual(["convert /a"]);
    answer("/cache/a.mp4");
    expect(await again).toBe("url:/cache/a.mp4");
    expect(await first).toBe("url:/cache/a.mp4");
    expect(share.ready.get("/a")).toBe("url:/cache/a.mp4");
    expect(share.inFlight.size).toBe(0);
  });
});
