import { afterEach, describe, expect, it } from "vitest";
import { askConfirm, logFrontend, pickSavePath, subscribe, unsubscribe } from "./bridge";
import { formatRecordedDate, placeLabel, reframeCenterAt, reframeForExport, search, shareUpdate } from "./commands";
import { createTestTransport } from "./testTransport";
import { setTransport } from "./transport";

afterEach(() => setTransport(undefined));

describe("command wrappers", () => {
  it("send folder null, never empty, and topK 40 by default", async () => {
    const t = createTestTransport({ search: () => [] });
    setTransport(t);
    await search("dog", undefined, "");
    await search("dog", 48, "/lib");
    expect(t.calls.map((c) => c.args)).toEqual([
      { query: "dog", topK: 40, folder: null },
      { query: "dog", topK: 48, folder: "/lib" },
    ]);
  });

  it("share_update sends the keys left out as null", async () => {
    const t = createTestTransport({ share_update: () => ({}) });
    setTransport(t);
    await shareUpdate({ port: 8000 });
    expect(t.calls[0].args).toEqual({ enabled: null, port: 8000, code: null });
  });

  it("pass a back-end failure on unchanged", async () => {
    setTransport(createTestTransport());
    await expect(search("dog")).rejects.toBe("not available yet: search");
  });
});

describe("bridge", () => {
  it("askConfirm is true only for a yes", async () => {
    for (const [answer, out] of [[true, true], ["Yes", true], [false, false], ["No", false]] as const) {
      setTransport(createTestTransport({ "plugin:dialog|message": () => answer }));
      expect(await askConfirm("?")).toBe(out);
    }
  });

  it("pickSavePath gives null when cancelled and proposes the film by default", async () => {
    const t = createTestTransport({ "plugin:dialog|save": () => null });
    setTransport(t);
    expect(await pickSavePath()).toBeNull();
    expect(t.calls[0].args).toEqual({ defaultPath: "tolvane_export.mp4", filters: [{ name: "视频", extensions: ["mp4"] }] });
  });

  it("logFrontend swallows a refusal", async () => {
    setTransport(createTestTransport());
    expect(() => logFrontend("error", "x")).not.toThrow();
  });

  it("a subscription removed before it is registered leaves no listener", async () => {
    const t = createTestTransport();
    setTransport(t);
    const sub = subscribe("scan-progress", () => {});
    unsubscribe(sub);
    await sub;
    await Promise.resolve();
    expect(t.listenerCount("scan-progress")).toBe(0);
  });
});

describe("result helpers", () => {
  it("reframeForExport drops a full-frame crop", () => {
    const kf = [{ t: 0, cx: 0.4, cy: 0.5 }];
    const base = { keyframes: kf, source: "auto", frames: 1, tracked: 1 };
    expect(reframeForExport({ ...base, crop_w: 1, crop_h: 1 })).toBeNull();
    expect(reframeForExport({ ...base, keyframes: [], crop_w: 0.5, crop_h: 1 })).toBeNull();
    expect(reframeForExport({ ...base, crop_w: 0.3164, crop_h: 1 })).toEqual({ keyframes: kf, cropW: 0.3164, cropH: 1 });
  });

  it("reframeCenterAt interpolates and holds the ends", () => {
    const kf = [
      { t: 1, cx: 0.2, cy: 0.5 },
      { t: 3, cx: 0.6, cy: 0.7 },
    ];
    expect(reframeCenterAt([], 2)).toEqual({ cx: 0.5, cy: 0.5 });
    expect(reframeCenterAt(kf, 0)).toEqual({ cx: 0.2, cy: 0.5 });
    expect(reframeCenterAt(kf, 9)).toEqual({ cx: 0.6, cy: 0.7 });
    const mid = reframeCenterAt(kf, 2);
    expect(mid.cx).toBeCloseTo(0.4);
    expect(mid.cy).toBeCloseTo(0.6);
  });

  it("formatRecordedDate reads UTC, exact local stamps and millis only", () => {
    expect(formatRecordedDate({ text: "2024-05-01T10:20:30Z" }, "en")).not.toBe("");
    expect(formatRecordedDate({ text: "2024-05-01T10:20:30" }, "en")).toBe(
      new Intl.DateTimeFormat("en", { dateStyle: "medium", timeStyle: "short" }).format(new Date(2024, 4, 1, 10, 20, 30)),
    );
    expect(formatRecordedDate({ text: "2024:05:01 10:20:30" }, "en")).toBe("");
    expect(formatRecordedDate({ millis: 0 }, "en")).not.toBe("");
    expect(formatRecordedDate(null, "en")).toBe("");
  });

  it("placeLabel leaves out empty parts and repeats", () => {
    expect(placeLabel(null)).toBe("");
    expect(placeLabel({ city: "Oslo", region: "Oslo", country: "Norway" })).toBe("Oslo");
    expect(placeLabel({ city: "Lyon", region: "", country: "France" })).toBe("Lyon, France");
    expect(placeLabel({ city: "Lyon", region: "Rhône", country: "France" }, true)).toBe("Lyon, Rhône, France");
  });
});
