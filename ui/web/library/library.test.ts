import { describe, expect, it } from "vitest";
import type { LibraryItem, Shot } from "../bridge/types";
import { binEntry, cardsFromHits, cardsFromItems, namesByPath, nearestFrame, nextSelection, previewOf, scrubTimecode } from "./cards";
import { moveInGrid, packRows, visibleRows } from "./gallery";
import { summaryKey } from "./LibrarySidebar";
import { tooltipPlace } from "../theme/controls";
import { committedTitle, locationText, multiPaths, nextRating, withTag } from "./inspectorLogic";
import { classPaths, classQuery, filterItems, folderTree, headingOf, listedFolders, presentGroups, SMART_GROUPS, TAG_GROUPS } from "./libraryLogic";
import { sampleItems } from "./sample";

const item = (path: string, kind = "clip", extra: Partial<LibraryItem> = {}): LibraryItem => ({
  id: path, path, name: path.split("/").pop()!.replace(/\.[^.]+$/, ""), kind, dur: kind === "clip" ? 4 : null,
  w: 1920, h: 1080, size: "1.0 MB", format: "MP4", ratio: 0, thumb: "", ...extra,
});
const hit = (id: string, score: number, extra: Partial<Shot> = {}): Shot => ({
  id, path: "/lib/" + id + ".mp4", source: id, thumb: "", start: 2, end: 6, score, kind: "clip", ...extra,
});
const noMarks = { missingPaths: new Set<string>(), offlineSources: new Set<string>(), titles: {} };

describe("justified rows", () => {
  it("closes a row once it reaches the width and caps the last row", () => {
    const l = packRows([1.78, 1.78, 1.78, 1.78, 1.78], 1000, 180, 10);
    expect(l.rows.map((r) => r.cells.length)).toEqual([4, 1]);
    expect(l.rows[0].height).toBeCloseTo(970 / 7.12, 3);
    expect(l.rows[1].height).toBe(180);
    expect(l.rows[1].top).toBeCloseTo(970 / 7.12 + 10, 3);
    expect(l.height).toBeCloseTo(970 / 7.12 + 10 + 180, 3);
    expect(l.rows[0].cells[1].x).toBeCloseTo(1.78 * (970 / 7.12) + 10, 3);
  });
  it("gives a panorama a row of its own and lays out nothing at width 0", () => {
    expect(packRows([8], 1000, 180, 10).rows[0].height).toBe(125);
    expect(packRows([1, 1], 0, 180, 10).rows).toEqual([]);
  });
  it("draws only the band around the viewport", () => {
    const l = packRows(new Array(50000).fill(1.5), 1200, 180, 10);
    const [a, b] = visibleRows(l.rows, 500000, 800);
    expect(l.rows[a].top + l.rows[a].height).toBeGreaterThanOrEqual(500000 - 1200);
    expect(a === 0 || l.rows[a - 1].top + l.rows[a - 1].height < 500000 - 1200).toBe(true);
    expect(l.rows[b - 1].top).toBeLessThanOrEqual(500000 + 800 + 1200);
    expect(b - a).toBeLessThan(25);
    expect(visibleRows(l.rows, -5000, 0)).toEqual([0, 0]);
  });
});

describe("cards", () => {
  it("scores hits relative to the first and dims weak ones", () => {
    const c = cardsFromHits([hit("a", 0.9), hit("b", 0.6), hit("c", 0.45), hit("d", 0.0001)], noMarks);
    expect(c.map((x) => [x.pct, x.dim])).toEqual([[100, false], [67, false], [50, true], [1, true]]);
    expect(cardsFromHits([hit("z", 0), hit("y", 0.3)], noMarks).map((x) => x.pct)).toEqual([1, 30]);
    expect(c[0]).toMatchObject({ ratio: 1.78, dur: 4 });
  });
  it("takes titles, ratios and file-state markers", () => {
    const m = { missingPaths: new Set(["/a/x.mp4"]), offlineSources: new Set(["/b"]), titles: { "/b/y.jpg": "Named" } };
    const c = cardsFromItems(
      [item("/a/x.mp4"), item("/b/y.jpg", "image", { ratio: 0.5 }), item("/bb/z.mp4", "clip", { w: 100, h: 50 }), item("/c/w.mp4", "clip", { w: 0 })],
      m,
    );
    expect(c.map((x) => [x.missing, x.offline, x.ratio])).toEqual([[true, undefined, 16 / 9], [undefined, true, 0.5], [undefined, undefined, 2], [undefined, undefined, 1.78]]);
    expect(c[1].name).toBe("Named");
  });
  it("selects by click, additive toggling", () => {
    let s: string[] = [];
    for (const id of ["a", "b", "c"]) s = nextSelection(s, id, true);
    expect(s).toEqual(["a", "b", "c"]);
    expect(nextSelection(s, "b", true)).toEqual(["a", "c"]);
    expect(nextSelection(s, "b", false)).toEqual(["b"]);
    expect(nextSelection(["b"], "b", false)).toEqual([]);
  });
  it("hands bin entries and preview records", () => {
    const [h] = cardsFromHits([hit("a", 0.5, { speech: "hi" })], { ...noMarks, titles: { "/lib/a.mp4": "T" } });
    expect(binEntry(h)).toMatchObject({ id: "a", source: "T", start: 2, end: 6, speech: "hi" });
    expect(previewOf(h)).toEqual({ path: "/lib/a.mp4", kind: "clip", name: "T", start: 2, end: 6, hint: "hi" });
    const [clip, photo] = cardsFromItems([item("/x/a.mp4", "clip", { dur: 0 }), item("/x/b.jpg", "image")], noMarks);
    expect(binEntry(clip)).toMatchObject({ start: 0, end: 5, score: 1, source: "a" });
    expect(binEntry(photo).end).toBe(3);
    expect(previewOf(cardsFromItems(sampleItems().slice(0, 1), noMarks)[0])).toBeNull();
  });
  it("scrubs to the nearest frame and formats the timecode", () => {
    const f = [{ t: 0 }, { t: 2 }, { t: 4 }];
    expect(nearestFrame(f, 3)).toBe(f[1]);
    expect(nearestFrame(f, 3.1)).toBe(f[2]);
    expect(scrubTimecode(65.5)).toBe("01:05:12");
  });
});

describe("library filters", () => {
  const items = [item("/m/Trip/a.mp4"), item("/m/Trip/day1/b.jpg", "image"), item("/m/Trip 2/c.mp4"), { ...item("x"), path: "" }];
  it("keeps sibling folders apart and builds counted trees", () => {
    expect(filterItems(items, { folderFilter: "/m/Trip", classSet: null, kindFilter: null, mapPaths: null }).length).toBe(2);
    expect(filterItems(items, { folderFilter: "/m/Trip/", classSet: null, kindFilter: "image", mapPaths: null }).length).toBe(1);
    expect(filterItems(items, { folderFilter: null, classSet: null, kindFilter: "clip", mapPaths: null }).length).toBe(3);
    const tree = folderTree(items, "/m/Trip");
    expect(tree.count).toBe(2);
    expect(tree.children.get("day1")).toMatchObject({ path: "/m/Trip/day1", count: 1 });
    expect(folderTree(items, "C:\\media").count).toBe(0);
    expect(listedFolders(["/m/Trip", "/x/Other"], "TRI")).toEqual(["/m/Trip"]);
    expect(listedFolders(["/m/Trip"], "m")).toEqual([]);
  });
  it("resolves class filters and group totals", () => {
    const smartTags = [
      { key: "snow", count: 2, paths: ["/a", "/b"] },
      { key: "rain", count: 1, paths: ["/b"] },
    ];
    const smartFolders = [{ key: "Mountains", count: 2, paths: ["/a", "/b"] }, { key: "Desert", count: 1, paths: ["/c"] }];
    const c = { smartFolders, smartTags, colorBuckets: [] };
    expect([...classPaths({ dim: "tagGroup", key: "Weather & Time" }, c)].sort()).toEqual(["/a", "/b"]);
    expect([...classPaths({ dim: "smartGroup", key: "Nature" }, c)].sort()).toEqual(["/a", "/b", "/c"]);
    expect(classPaths({ dim: "color", key: "Red" }, c).size).toBe(0);
    expect(presentGroups(TAG_GROUPS, smartTags, true)).toMatchObject([{ group: "Weather & Time", total: 2 }]);
    expect(presentGroups(SMART_GROUPS, smartFolders, false)).toMatchObject([{ group: "Nature", total: 3 }]);
    // Counts without paths: the back end's distinct total, else the largest entry meanwhile.
    const bare = smartTags.map(({ key, count }) => ({ key, count }));
    expect(presentGroups(TAG_GROUPS, bare, true, { "Weather & Time": 5 })).toMatchObject([{ group: "Weather & Time", total: 5 }]);
    expect(presentGroups(TAG_GROUPS, bare, true)).toMatchObject([{ group: "Weather & Time", total: 2 }]);
    expect(classQuery({ dim: "smartGroup", key: "City" })).toEqual({ dim: "folders", keys: ["City & Street", "Night & Neon"] });
    expect(classQuery({ dim: "color", key: "Red" })).toEqual({ dim: "colors", keys: ["Red"] });
    expect(classQuery({ dim: "tagGroup", key: "Nope" })).toEqual({ dim: "tags", keys: [] });
  });
  it("picks the heading by the first rule that applies", () => {
    const base = { searchActive: false, placesMode: false, mapMode: "view" as const, classFilter: null, kindFilter: null, folderFilter: null };
    expect(headingOf({ ...base, searchActive: true, placesMode: true })).toEqual({ key: "library.results" });
    expect(headingOf({ ...base, placesMode: true, mapMode: "unplaced" })).toEqual({ key: "places.noLocation" });
    expect(headingOf({ ...base, classFilter: { dim: "color", key: "Red" }, kindFilter: "clip" })).toEqual({ text: "Red" });
    expect(headingOf({ ...base, folderFilter: "C:\\media\\Trip\\" })).toEqual({ text: "Trip" });
  });
});

describe("keyboard movement in the grid", () => {
  // Rows of 3, 2 and 4 items: [0 1 2] [3 4] [5 6 7 8], the middle row's cells wide.
  const rows = packRows([1, 1, 1, 2.2, 2.2, 0.8, 0.8, 0.8, 0.8], 340, 110, 10).rows;
  it("packs the fixture as the table assumes", () => {
    expect(rows.map((r) => r.cells.map((c) => c.index))).toEqual([[0, 1, 2], [3, 4], [5, 6, 7, 8]]);
  });
  it.each([
    [0, "ArrowRight", 1],
    [2, "ArrowRight", 3],
    [8, "ArrowRight", 8],
    [0, "ArrowLeft", 0],
    [3, "ArrowLeft", 2],
    [0, "ArrowDown", 3],
    [2, "ArrowDown", 4],
    [4, "ArrowDown", 7],
    [3, "ArrowDown", 5],
    [8, "ArrowDown", 8],
    [6, "ArrowUp", 3],
    [1, "ArrowUp", 1],
    [6, "Home", 0],
    [1, "End", 8],
    [40, "ArrowLeft", 7],
  ])("from %i, %s goes to %i", (from, key, to) => {
    expect(moveInGrid(rows, from, key)).toBe(to);
  });
  it("ignores other keys and an empty grid", () => {
    expect(moveInGrid(rows, 1, "a")).toBeNull();
    expect(moveInGrid([], 0, "ArrowRight")).toBeNull();
  });
});

describe("names and counts", () => {
  it("names a hit on a library file as its card, a custom title first", () => {
    const items = [item("/lib/red_5.mp4"), item("/lib/blue.mp4")];
    const marks = { ...noMarks, names: namesByPath(items), titles: { "/lib/blue.mp4": "Sky" } };
    const hits = [hit("red_5", 0.5, { source: "red_5.mp4" }), hit("blue", 0.4, { source: "blue.mp4" }), hit("gone", 0.3, { source: "gone.mp4" })];
    expect(cardsFromHits(hits, marks).map((c) => c.name)).toEqual(["red_5", "Sky", "gone.mp4"]);
  });
  it.each([
    [1, 1, "sidebar.sourcesSummary.one"],
    [1, 7, "sidebar.sourcesSummary.oneFolder"],
    [3, 1, "sidebar.sourcesSummary.oneItem"],
    [3, 0, "sidebar.sourcesSummary"],
  ])("%i folders and %i items read %s", (f, i, key) => {
    expect(summaryKey(f, i)).toBe(key);
  });
});

describe("tooltip placement", () => {
  const view = { width: 960, height: 600 };
  const tip = { width: 120, height: 24 };
  it.each([
    ["centred under its anchor", { left: 400, right: 440, top: 10, bottom: 40 }, { left: 360, top: 46 }],
    ["kept off the right edge", { left: 920, right: 948, top: 12, bottom: 40 }, { left: 834, top: 46 }],
    ["kept off the left edge", { left: 0, right: 20, top: 12, bottom: 40 }, { left: 6, top: 46 }],
    ["put above without room below", { left: 400, right: 440, top: 560, bottom: 590 }, { left: 360, top: 530 }],
  ])("%s", (_, anchor, place) => {
    expect(tooltipPlace(anchor, tip, view)).toEqual(place);
  });
});

describe("inspector rules", () => {
  it("commits titles, ratings and tags", () => {
    expect(committedTitle(" clip ", "/a/clip.mp4", "Old")).toBe("");
    expect(committedTitle("clip", "/a/clip.mp4", undefined)).toBeNull();
    expect(committedTitle("New", "/a/clip.mp4", "Old")).toBe("New");
    // Leaving the field as it started never stores a title, whatever it showed.
    expect(committedTitle("clip1.mp4", "/a/clip1.mp4", undefined, "clip1.mp4")).toBeNull();
    expect(committedTitle(" Old ", "/a/clip.mp4", "Old", "Old")).toBeNull();
    expect(committedTitle("clip.mp4", "/a/clip.mp4", "Old", "Old")).toBe("");
    expect(nextRating(3, 3)).toBe(0);
    expect(nextRating(3, 5)).toBe(5);
    expect(withTag(["a"], " a ")).toBeNull();
    expect(withTag(["a"], "   ")).toBeNull();
    expect(withTag(["a"], "b")).toEqual(["a", "b"]);
  });
  it("shows coordinates without a place and counts multi-selection paths", () => {
    expect(locationText({ path: "p", lat: 1.23456, lon: -2, manual: false, place: { city: "", region: "", country: "" } })).toBe("1.2346, -2.0000");
    const cards = cardsFromItems([item("/a/1.mp4"), item("/a/2.mp4"), item("/a/3.mp4")], { ...noMarks, missingPaths: new Set(["/a/2.mp4"]) });
    expect(multiPaths(cards)).toEqual({ remove: ["/a/1.mp4", "/a/2.mp4", "/a/3.mp4"], trash: ["/a/1.mp4", "/a/3.mp4"] });
  });
  it("generates the sample library", () => {
    const s = sampleItems();
    expect(s.filter((i) => i.kind === "image").length).toBe(16);
    expect(s[0]).toMatchObject({ id: "it-0", name: "海岸线日落_航拍_001", w: 1920, h: 1079, dur: 2, size: "8.0 MB", format: "MP4" });
    expect(s[1]).toMatchObject({ kind: "image", h: 1444, size: "2.0 MB", format: "PNG" });
    expect(s[47]).toMatchObject({ name: "厨房_备菜手部_048", h: 1200, dur: 7, size: "15.0 MB" });
    expect(s[4]).toMatchObject({ format: "JPG", w: 1920, h: 1920 });
  });
});

describe("people panel", () => {
  it("reads the stored avatar size and names unnamed persons by position", async () => {
    const { parseSize, displayNames } = await import("./peopleLogic");
    expect(["0", "2", null, "7", "-1", "1.5", "abc", ""].map(parseSize)).toEqual([0, 2, 1, 1, 1, 1, 1, 1]);
    const p = (id: string, name: string) => ({ id, name, cover: "", faces: 1, clips: 2 });
    expect(displayNames([p("a", "Ann"), p("b", ""), p("c", "")], (n) => "Person " + n).map((x) => [x.label, x.named])).toEqual([
      ["Ann", true],
      ["Person 2", false],
      ["Person 3", false],
    ]);
  });
});
