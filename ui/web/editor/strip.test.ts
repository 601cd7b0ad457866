import { afterEach, describe, expect, it } from "vitest";
import { createTestTransport } from "../bridge/testTransport";
import { setTransport } from "../bridge/transport";
import type { Shot } from "../bridge/types";
import { createAppStore } from "../store/appStore";
import { createEditorModel } from "./editorModel";
import { missingMedia, openHandedOver, readHandedOver } from "./handover";
import { sceneTopScore } from "./narration";
import type { Narration, Scene } from "./project";
import { canMoveEarlier, canMoveLater, chosenShot, freezeExcess, isWeak, matchPct, pickPct, sceneNumber, visibleRange } from "./stripLogic";

const shot = (id: string, score: number | null, kind = "clip", start = 0, end = 5): Shot => ({
  id, path: "/m/" + id, source: id, thumb: "", start, end, score, kind,
});
const scene = (picks: Shot[], chosen = 0, narration?: Narration): Scene => ({
  id: "s", line: "l", picks, chosen, narrationText: "l", ...(narration ? { narration } : {}),
});
const ready = (dur: number): Narration => ({ audioPath: "/n.wav", dur, status: "ready", cues: [] });

afterEach(() => setTransport(undefined));

describe("scene card values", () => {
  // Three scenes whose best pick overall scores 0.9.
  const scenes = [scene([shot("a", 0.9)]), scene([shot("b", 0.45), shot("c", 0.2)]), scene([shot("d", 0.8)])];
  const top = sceneTopScore(scenes);

  it.each([
    ["the best pick", 0, 100, false],
    ["half the best, below 0.78", 1, 50, true],
    ["0.8 is never weak", 2, 89, false],
  ])("%s", (_, i, pct, weak) => {
    const s = chosenShot(scenes[i]);
    expect([matchPct(s, top), isWeak(s)]).toEqual([pct, weak]);
  });

  it.each([
    ["no shot at the chosen index", null, 0.9, 0, false],
    ["a tiny score still shows 1 %", shot("x", 0.001), 0.9, 1, true],
    ["an unknown score", shot("x", null), 1, 1, true],
  ])("%s", (_, s, t, pct, weak) => {
    expect([matchPct(s, t), isWeak(s)]).toEqual([pct, weak]);
  });

  it("candidate percentages have no floor; no picks at all gives a top score of 1", () => {
    expect(pickPct(shot("c", 0.2), top)).toBe(22);
    expect(pickPct(shot("z", 0), top)).toBe(0);
    expect(pickPct(shot("n", -0.17), top)).toBe(0);
    expect(sceneTopScore([scene([shot("z", 0)]), scene([])])).toBe(1);
  });

  it.each([
    ["6.2 s narration on a 5 s video", scene([shot("a", 0.9)], 0, ready(6.2)), 1.2],
    ["within 0.05 s", scene([shot("a", 0.9)], 0, ready(5.04)), null],
    ["a photo never freezes", scene([shot("a", 0.9, "image")], 0, ready(9)), null],
    ["a stale narration", scene([shot("a", 0.9)], 0, { ...ready(9), status: "stale" }), null],
    ["a very short shot counts as 0.1 s", scene([shot("a", 0.9, "clip", 3, 3)], 0, ready(1)), 0.9],
    ["no chosen shot", scene([shot("a", 0.9)], 4, ready(9)), null],
  ])("freeze badge: %s", (_, s, excess) => {
    expect(freezeExcess(s)).toBe(excess);
  });

  it.each([
    [0, 3, false, true],
    [1, 3, true, true],
    [2, 3, true, false],
    [0, 1, false, false],
  ])("card %i of %i: earlier %s, later %s", (i, n, earlier, later) => {
    expect([canMoveEarlier(i), canMoveLater(i, n)]).toEqual([earlier, later]);
  });

  it("scene numbers and the drawn window of a long row", () => {
    expect([sceneNumber(0), sceneNumber(9), sceneNumber(122)]).toEqual(["01", "10", "123"]);
    expect(visibleRange(0, 900, 218, 5000)).toEqual({ from: 0, to: 9 });
    expect(visibleRange(218 * 1000, 900, 218, 5000)).toEqual({ from: 996, to: 1009 });
    expect(visibleRange(1e9, 900, 218, 20)).toEqual({ from: 11, to: 20 });
    expect(visibleRange(0, 0, 60, 3)).toEqual({ from: 0, to: 3 });
  });
});

describe("projects handed over", () => {
  const pick = shot("h1", 0.9);
  it.each([
    ["an id", " p17 ", { kind: "id", id: "p17" }],
    ["a project file's path", "/home/u/.local/share/tolvane/projects/p9.json", { kind: "id", id: "p9" }],
    ["a Windows path", "C:\\Users\\u\\projects\\p9.JSON", { kind: "id", id: "p9" }],
    ["blank", "  ", null],
    ["broken JSON", "{not json", null],
  ])("%s", (_, text, expected) => {
    expect(readHandedOver(text)).toEqual(expected);
  });

  it("a draft opens as a new unsaved project with the chosen picks in the bin and on the timeline", async () => {
    const t = createTestTransport({ library_status: () => ({ missing_paths: [], offline_sources: [] }) });
    setTransport(t);
    const store = createAppStore({ currentProject: { id: "p1", name: "Old" } });
    const ed = createEditorModel(store);
    const draft = { aspect: "9:16", scenes: [{ line: "a", picks: [pick, shot("h2", 0.5)], chosen: 7 }, { line: "b", picks: [], chosen: 0 }, { line: "c", picks: [pick], chosen: 0 }] };
    await openHandedOver(ed, JSON.stringify(draft));
    ed.open();
    const s = store.getState();
    expect(s.scenes.map((x) => [x.line, x.chosen, x.picks.length, x.narrationText])).toEqual([["a", 0, 2, "a"], ["b", 0, 0, "b"], ["c", 0, 1, "c"]]);
    expect([s.bin.map((b) => b.id), ed.getState().clips.map((c) => c.binId), ed.getState().aspect]).toEqual([["h1"], ["h1"], "9:16"]);
    expect([s.currentProject, s.projectDirty, s.screen]).toEqual([{ id: null, name: "" }, false, "editor"]);
  });

  it("a whole project record opens under its id and name", async () => {
    setTransport(createTestTransport({}));
    const store = createAppStore();
    const ed = createEditorModel(store);
    const data = { clips: [{ id: "tl3", binId: "h1", path: "/m/h1", srcStart: 1, srcEnd: 2, kind: "clip" }], bin: [pick], resolution: 720 };
    await openHandedOver(ed, JSON.stringify({ id: "p4", name: "Pier", data }));
    expect([store.getState().currentProject, ed.getState().resolution, ed.getState().clips.map((c) => c.id)]).toEqual([{ id: "p4", name: "Pier" }, 720, ["tl3"]]);
  });
});

describe("a new cut while the editor is open", () => {
  it("a script assembled in the open editor starts from the defaults, clean and without history", async () => {
    setTransport(createTestTransport({ expand_query: () => ["one", "two"], search: (a) => [shot(String(a.query), 0.9)] }));
    const store = createAppStore({ currentProject: { id: "p1", name: "Old" } });
    const ed = createEditorModel(store);
    store.actions.replaceCut({ bin: [shot("old", 0.5)] });
    ed.open();
    ed.setAspect("9:16");
    ed.setSubtitles([{ id: "tx1", start: 0, end: 1, text: "old" }]);
    ed.setPlayhead(1);
    ed.split();
    await store.actions.assembleScript("one. two.");
    // The edited cut is asked about first; given up, the new cut takes its place.
    expect(ed.getState().switchAsk).not.toBeNull();
    await ed.answerSwitch("discard");
    const st = ed.getState();
    expect([st.clips.map((c) => c.binId), st.aspect, st.subtitles, st.canUndo]).toEqual([["one", "two"], "16:9", [], false]);
    expect([store.getState().projectDirty, store.getState().currentProject.id]).toEqual([false, null]);
  });
});

describe("missing media", () => {
  it("asks with each file's folder and counts files of an unreachable folder as gone", async () => {
    const t = createTestTransport({
      library_status: (a) => ({ missing_paths: (a.paths as string[]).filter((p) => p.includes("gone")), offline_sources: ["/usb"] }),
    });
    setTransport(t);
    const gone = await missingMedia(["/lib/a.mp4", "/lib/gone.mp4", "/usb/c.mp4", "/lib/a.mp4", ""]);
    expect(t.calls[0].args).toEqual({ sources: ["/lib", "/usb"], paths: ["/lib/a.mp4", "/lib/gone.mp4", "/usb/c.mp4"] });
    expect([...gone].sort()).toEqual(["/lib/gone.mp4", "/usb/c.mp4"]);
    expect(await missingMedia([])).toEqual(new Set());
    expect(t.calls).toHaveLength(1);
  });
});
