import { afterEach, describe, expect, it } from "vitest";
import { createTestTransport, type Handler } from "../bridge/testTransport";
import { setTransport } from "../bridge/transport";
import type { Shot } from "../bridge/types";
import { createAppStore } from "./appStore";
import { cardPercent, isDimmed, mergeSearchHits, rescaleTextHits } from "./searchLogic";

const hit = (id: string, score: number, path = "/m/" + id + ".mp4"): Shot => ({
  id, path, source: id, thumb: "", start: 0, end: 2, score, kind: "clip",
});

afterEach(() => setTransport(undefined));

describe("mergeSearchHits", () => {
  it("keeps each id once with its best score, sorted, stable on ties", () => {
    const out = mergeSearchHits([[hit("a", 0.5), hit("b", 0.7)], [hit("a", 0.9), hit("c", 0.7)]]);
    expect(out.map((h) => [h.id, h.score])).toEqual([["a", 0.9], ["b", 0.7], ["c", 0.7]]);
  });
  it("keeps at most three hits per file and 60 in all", () => {
    const one = [1, 2, 3, 4, 5].map((i) => hit("x" + i, 0.9 - i / 100, "/m/same.mp4"));
    const out = mergeSearchHits([[...one, hit("o", 0.1)]]);
    expect(out.map((h) => h.id)).toEqual(["x1", "x2", "x3", "o"]);
    const many = Array.from({ length: 200 }, (_, i) => hit("h" + i, 1 - i / 1000));
    expect(mergeSearchHits([many])).toHaveLength(60);
  });
});

describe("rescaleTextHits and card percentages", () => {
  it("scales text hits against the best semantic score, 1 without one", () => {
    expect(rescaleTextHits([[hit("a", 0.8)]], [hit("t", 0.75)])[0].score).toBeCloseTo(0.8);
    expect(rescaleTextHits([[], [hit("z", 0)]], [hit("t", 0.5)])[0].score).toBeCloseTo(0.9);
  });
  it.each([
    [0.9, 0.9, 100, false],
    [0.3, 0.9, 33, true],
    [0.0001, 0.9, 1, true],
    [0.5, 0, 50, true],
  ])("score %s of top %s → %s%%", (s, top, pct, dim) => {
    expect(cardPercent(s, top)).toBe(pct);
    expect(isDimmed(cardPercent(s, top))).toBe(dim);
  });
});

// A deferred answer, to let a later request overtake an earlier one.
function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function storeWith(handlers: Record<string, Handler>) {
  const t = createTestTransport(handlers);
  setTransport(t);
  return { t, store: createAppStore() };
}

describe("runSearch", () => {
  it("expands, searches every phrase and the text, merges", async () => {
    const { t, store } = storeWith({
      expand_query: () => ["coast", "", "sunset"],
      search: (a) => (a.query === "coast" ? [hit("a", 0.6)] : [hit("b", 0.8), hit("a", 0.7)]),
      search_text: () => [hit("t", 1)],
    });
    await store.actions.runSearch("  coast at sunset ");
    const s = store.getState();
    expect(s.query).toBe("  coast at sunset ");
    expect(s.searching).toBe(false);
    expect(s.searchResults.map((h) => h.id)).toEqual(["t", "b", "a"]);
    expect(t.calls.filter((c) => c.cmd === "search").map((c) => c.args)).toEqual([
      { query: "coast", topK: 48, folder: null },
      { query: "sunset", topK: 48, folder: null },
    ]);
    expect(t.calls.find((c) => c.cmd === "search_text")!.args.query).toBe("coast at sunset");
  });

  it("searches the query itself when expansion fails, and shows a phrase failure in place", async () => {
    const { t, store } = storeWith({ search: () => Promise.reject("not available yet: search") });
    await store.actions.runSearch("dogs");
    expect(t.calls.find((c) => c.cmd === "search")!.args.query).toBe("dogs");
    expect(store.getState().searchResults).toEqual([]);
    expect(store.getState().searchError).toBe("not available yet: search");
  });

  it("drops the answer of a request that a shorter query superseded", async () => {
    const slow = deferred<Shot[]>();
    const { t, store } = storeWith({ expand_query: () => [], search: () => slow.promise, search_text: () => [] });
    const running = store.actions.runSearch("mountains");
    await Promise.resolve();
    await store.actions.runSearch("m");
    const callsAfterShort = t.calls.length;
    slow.resolve([hit("late", 0.9)]);
    await running;
    expect(store.getState().searchResults).toEqual([]);
    expect(store.getState().searching).toBe(false);
    expect(t.calls.length).toBe(callsAfterShort);
  });

  it("a query of spaces starts nothing", async () => {
    const { t, store } = storeWith({});
    await store.actions.runSearch("   ");
    expect(t.calls).toEqual([]);
  });

  it("repeats a person request inside a new folder", async () => {
    const { store } = storeWith({
      person_clips: () => [hit("a", 1, "/lib/a/x.mp4"), hit("b", 1, "/lib/b/y.mp4"), hit("c", 1, "/lib/ab.mp4")],
    });
    await store.actions.showPerson("p1", "Person 1");
    expect(store.getState().searchResults).toHaveLength(3);
    store.actions.setFolderFilter("/lib/a");
    await new Promise((r) => setTimeout(r, 0));
    expect(store.getState().searchResults.map((h) => h.id)).toEqual(["a"]);
    expect(store.getState().query).toBe("Person 1");
  });
});
