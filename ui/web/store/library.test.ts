import { afterEach, describe, expect, it } from "vitest";
import { createTestTransport, type Handler } from "../bridge/testTransport";
import { setTransport } from "../bridge/transport";
import type { LibraryItem } from "../bridge/types";
import * as cmd from "../bridge/commands";
import { createAppStore } from "./appStore";

const item = (path: string, thumb = "t"): LibraryItem => ({
  id: path, path, name: path.split("/").pop()!, kind: "clip", dur: 3, w: 1920, h: 1080, size: "1 MB", format: "MP4", ratio: 1.78, thumb,
});
const counts = { videos: 1, frames: 10 };
const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => setTransport(undefined));

function setup(handlers: Record<string, Handler>, init = {}) {
  const messages: string[] = [];
  const t = createTestTransport({
    save_session: () => null,
    library_status: () => ({ missing_paths: [], offline_sources: [] }),
    classify: () => ({ folders: [], tags: [], colors: [] }),
    best_covers: () => [],
    "plugin:dialog|message": (a) => void messages.push(String(a.message)),
    ...handlers,
  });
  setTransport(t);
  return { t, messages, store: createAppStore(init) };
}

describe("importFolder", () => {
  it("a cancelled picker changes nothing", async () => {
    const { t, store } = setup({ pick_folder: () => null });
    await store.actions.importFolder();
    expect(store.getState().scanProgress).toBeNull();
    expect(t.calls.map((c) => c.cmd)).toEqual(["pick_folder"]);
  });

  it("re-importing a folder keeps one entry and the existing items, appends new ones, indexes", async () => {
    const { t, store } = setup(
      {
        pick_folder: () => "/lib",
        scan_library: () => [item("/lib/a.mp4", "new"), item("/lib/b.mp4")],
        index_source: () => counts,
      },
      { sources: ["/lib"], items: [item("/lib/a.mp4", "old")] },
    );
    await store.actions.importFolder();
    const s = store.getState();
    expect(s.sources).toEqual(["/lib"]);
    expect(s.items.map((i) => [i.path, i.thumb])).toEqual([["/lib/a.mp4", "old"], ["/lib/b.mp4", "t"]]);
    expect(s.indexed).toEqual(counts);
    expect(s.scanning).toBe(false);
    expect(t.calls.map((c) => c.cmd)).toContain("index_source");
  });

  it("an empty folder is added but not indexed", async () => {
    const { t, store } = setup({ pick_folder: () => "/empty", scan_library: () => [] });
    await store.actions.importFolder();
    expect(store.getState().sources).toEqual(["/empty"]);
    expect(t.calls.map((c) => c.cmd)).not.toContain("index_source");
    expect(t.calls.map((c) => c.cmd)).toContain("library_status");
  });

  it("a failed scan is shown and leaves the library as it was", async () => {
    const { messages, store } = setup({ pick_folder: () => "/x", scan_library: () => Promise.reject("not available yet: scan_library") });
    await store.actions.importFolder();
    expect(messages).toEqual(["not available yet: scan_library"]);
    expect(store.getState().sources).toEqual([]);
    expect(store.getState().scanning).toBe(false);
  });
});

describe("importFolder bookkeeping", () => {
  it("saves the new folder before the scan starts, then the found items", async () => {
    const saved: { sources: unknown; items: unknown }[] = [];
    let savedWhenScanning: unknown[] = [];
    const { store } = setup(
      {
        pick_folder: () => "/new",
        save_session: (a) => void saved.push({ sources: a.sources, items: (a.items as LibraryItem[]).map((i) => i.path) }),
        scan_library: () => {
          savedWhenScanning = saved.slice();
          return [item("/new/a.mp4")];
        },
        index_source: () => counts,
      },
      { sources: ["/lib"], items: [item("/lib/x.mp4")] },
    );
    await store.actions.importFolder();
    expect(savedWhenScanning).toEqual([{ sources: ["/lib", "/new"], items: ["/lib/x.mp4"] }]);
    expect(saved[saved.length - 1]).toEqual({ sources: ["/lib", "/new"], items: ["/lib/x.mp4", "/new/a.mp4"] });
  });

  it.each([
    ["a folder without media says so", () => [], ["No photos or videos were found in /new."], ["/new"]],
    ["a folder that cannot be read is dropped again", () => Promise.reject("permission denied"), ["permission denied"], []],
  ])("%s", async (_, scan, shown, sources) => {
    const saved: unknown[] = [];
    const { messages, store } = setup({
      pick_folder: () => "/new",
      scan_library: scan,
      save_session: (a) => void saved.push(a.sources),
    });
    await store.actions.importFolder();
    expect(messages).toEqual(shown);
    expect(store.getState().sources).toEqual(sources);
    expect(saved[saved.length - 1]).toEqual(sources);
  });
});

describe("source-changed", () => {
  it("three notices during one re-sync give exactly one more", async () => {
    let release!: () => void;
    let scans = 0;
    const { t, store } = setup({
      scan_library: () => {
        scans++;
        return scans === 1 ? new Promise((r) => (release = () => r([item("/lib/n.mp4")]))) : [item("/lib/n.mp4")];
      },
      index_source: () => counts,
    }, { sources: ["/other"], items: [item("/other/o.mp4"), item("/lib/old.mp4")] });
    const unmount = store.mount();
    await flush();
    for (let i = 0; i < 4; i++) t.emit("source-changed", "/lib");
    await flush();
    release();
    for (let i = 0; i < 10; i++) await flush();
    expect(scans).toBe(2);
    expect(store.getState().items.map((i) => i.path)).toEqual(["/other/o.mp4", "/lib/n.mp4"]);
    expect(store.getState().sources).toEqual(["/other", "/lib"]);
    expect(t.calls.filter((c) => c.cmd === "index_source")).toHaveLength(2);
    unmount();
  });
});

describe("removals", () => {
  it("trash keeps the failed file and reports it", async () => {
    const { messages, store } = setup(
      { trash_items: () => ({ summary: { videos: 0, frames: 0 }, failed: ["/l/c.mp4"] }) },
      { sources: ["/l"], items: [item("/l/a.mp4"), item("/l/b.mp4"), item("/l/c.mp4")], indexed: counts },
    );
    await store.actions.trashItems(["/l/a.mp4", "/l/b.mp4", "/l/c.mp4"]);
    expect(store.getState().items.map((i) => i.path)).toEqual(["/l/c.mp4"]);
    expect(store.getState().indexed).toBeNull();
    expect(messages).toEqual(["1 file(s) could not be deleted and were left in place."]);
  });

  it.each([
    ["/lib", "/lib", null],
    ["/lib/sub", "/lib", null],
    ["/other", "/lib", "/other"],
    ["/library", "/lib", "/library"],
  ])("removing %s with the filter on %s", async (filter, removed, after) => {
    const { store } = setup({ remove_source: () => counts }, { sources: ["/lib", "/other", "/library"], folderFilter: filter });
    await store.actions.removeSource(removed);
    expect(store.getState().folderFilter).toBe(after);
    expect(store.getState().sources).not.toContain(removed);
  });

  it("a title of spaces removes the title", async () => {
    const { store } = setup({ set_item_title: () => null }, { titles: { "/a": "Old" } });
    await store.actions.setTitle("/a", "   ");
    expect(store.getState().titles).toEqual({});
  });
});

describe("resumeImports", () => {
  it("re-scans 'scan' entries, indexes known 'index' folders, once per window", async () => {
    const { t, store } = setup({
      pending_imports: () => [{ root: "/a", stage: "scan" }, { root: "/b", stage: "index" }, { root: "/gone", stage: "index" }],
      scan_library: () => [],
      index_source: () => counts,
    });
    await store.actions.resumeImports(["/b"], []);
    await store.actions.resumeImports(["/b"], []);
    expect(t.calls.filter((c) => c.cmd === "index_source").map((c) => c.args.root)).toEqual(["/a", "/b"]);
    expect(t.calls.filter((c) => c.cmd === "pending_imports")).toHaveLength(1);
    expect(store.getState().scanning).toBe(false);
  });

  it("an import started just after launch is not resumed a second time", async () => {
    const waiting: ((v: LibraryItem[]) => void)[] = [];
    const { t, store } = setup({
      pick_folder: () => "/new",
      scan_library: () => new Promise<LibraryItem[]>((r) => void waiting.push(r)),
      pending_imports: () => [{ root: "/new", stage: "scan" }],
      index_source: () => counts,
    });
    const imported = store.actions.importFolder();
    await flush();
    await store.actions.resumeImports(["/new"], []);
    waiting.forEach((r) => r([item("/new/a.mp4")]));
    await imported;
    await flush();
    expect(t.calls.filter((c) => c.cmd === "scan_library")).toHaveLength(1);
    expect(t.calls.filter((c) => c.cmd === "index_source")).toHaveLength(1);
  });
});

describe("classification", () => {
  // The back end's answers over a fixed classification: counts from `classify`, distinct
  // paths of a list's entries from `classify_paths`; the answer for the held key alone waits.
  const held = { tags: { snow: ["/a", "/b"], rain: ["/b", "/c"] } as Record<string, string[]>, colors: { Red: ["/c"] } as Record<string, string[]> };
  const waiting: (() => void)[] = [];
  const handlers = (holdKey?: string) => ({
    classify: () => ({
      folders: [],
      tags: Object.entries(held.tags).map(([key, p]) => ({ key, count: p.length })),
      colors: [{ key: "Red", hex: "#e5484d", count: 1 }],
    }),
    classify_paths: async (a: Record<string, unknown>) => {
      const list = a.dim === "tags" ? held.tags : held.colors;
      const paths = [...new Set((a.keys as string[]).flatMap((k) => list[k] ?? []))];
      if (holdKey && (a.keys as string[]).join() === holdKey) await new Promise<void>((r) => waiting.push(r));
      return { total: paths.length, paths: a.limit === 0 ? [] : paths };
    },
  });

  it("reads counts, asks for group totals and the filtered paths, a later filter wins", async () => {
    const { t, store } = setup(handlers("rain"));
    store.actions.setClassification(await cmd.classify());
    await flush();
    expect(t.calls.find((c) => c.cmd === "classify")?.args).toEqual({ with_paths: false });
    expect(store.getState().smartTags.map((b) => b.paths)).toEqual([undefined, undefined]);
    // snow and rain overlap in /b: three files, not four.
    expect(store.getState().tagGroupTotals).toEqual({ "Weather & Time": 3 });

    store.actions.setClassFilter({ dim: "tag", key: "rain" });
    expect(store.getState().classSet).toEqual(new Set());  // nothing until the paths come
    store.actions.setClassFilter({ dim: "color", key: "Red" });
    await flush();
    expect(store.getState().classSet).toEqual(new Set(["/c"]));
    waiting.splice(0).forEach((r) => r());
    await flush();
    expect(store.getState().classSet).toEqual(new Set(["/c"]));  // the older answer came late

    store.actions.setClassFilter({ dim: "tagGroup", key: "Weather & Time" });
    await flush();
    expect(store.getState().classSet).toEqual(new Set(["/a", "/b", "/c"]));
    store.actions.setClassFilter(null);
    expect(store.getState().classSet).toBeNull();
  });

  it("entries that carry their paths filter without asking", async () => {
    const { t, store } = setup({});
    store.actions.setClassification({ folders: [], tags: [{ key: "snow", count: 2, paths: ["/a", "/b"] }], colors: [] });
    store.actions.setClassFilter({ dim: "tag", key: "snow" });
    await flush();
    expect(store.getState().classSet).toEqual(new Set(["/a", "/b"]));
    expect(t.calls.map((c) => c.cmd)).not.toContain("classify_paths");
  });
});
