import { describe, expect, it } from "vitest";
import { I18N } from "./i18n";
import { cardSub, clipUrl, clock, playUrl, pickLanguage, translator, viewerSub } from "./logic";

describe("sharing page helpers", () => {
  it("writes clock labels and link times", () => {
    const hit = { file: "ab/c", start: 65.4, end: 3725, name: "x" };
    expect([clock(65.4), clock(3725), clock(4530), clock(-3), clock(59.5)]).toEqual(["1:05", "62:05", "75:30", "0:00", "1:00"]);
    expect(clipUrl(hit)).toBe("/d/ab%2Fc?start=65.400&end=3725.000");
    expect(playUrl(hit)).toBe("/m/ab%2Fc#t=65.40,3725.00");
  });

  it("picks the sub lines", () => {
    const base = { file: "k", start: 0, end: 1 };
    expect(cardSub({ ...base, speech: "hi", caption: "a dog" })).toBe("\u201chi\u201d");
    expect(cardSub({ ...base, speech: "", caption: null, folder: "Trip" })).toBe("Trip");
    expect(viewerSub({ ...base, speech: "hi", caption: "a dog" })).toBe("\u201chi\u201d \u00b7 a dog");
  });

  it("chooses the language and falls back to English", () => {
    expect(pickLanguage("?lang=de", "en-US")).toBe("de");
    expect(pickLanguage("", "zh-CN")).toBe("zh");
    const fr = translator(I18N, pickLanguage("?lang=fr", "de"));
    expect(fr("search")).toBe("Search");
    expect(translator(I18N, "de")("search")).toBe("Suchen");
    expect(fr("noSuchKey")).toBe("noSuchKey");
    for (const lang of Object.keys(I18N)) expect(Object.keys(I18N[lang]).sort()).toEqual(Object.keys(I18N.en).sort());
  });
});
