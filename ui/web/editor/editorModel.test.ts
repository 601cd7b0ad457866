import { afterEach, describe, expect, it } from "vitest";
import { createTestTransport, type Handler } from "../bridge/testTransport";
import { setTransport } from "../bridge/transport";
import type { Shot } from "../bridge/types";
import { createAppStore, type AppStore } from "../store/appStore";
import { offerKeptWork } from "../shell/startup";
import { createWorkingState } from "../store/workingState";
import { createEditorModel, type KeyInput } from "./editorModel";
import { canonicalProject, defaultProject, readAudioItems, readProject, type EditorProject, type TimelineClip } from "./project";

const shot = (id: string, start = 0, end = 4): Shot => ({
  id, path: "/m/" + id + ".mp4", source: id + ".mp4", thumb: "th", start, end, score: 0.5, kind: "clip",
});
const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => setTransport(undefined));

function setup(handlers: Record<string, Handler> = {}, desktop = true) {
  const messages: string[] = [];
  const saved = new Map<string, { id: string; name: string; data: unknown }>();
  let next = 1;
  const t = createTestTransport({
    "plugin:dialog|message": (a) => void messages.push(String(a.message)),
    save_project: (a) => {
      const input = a.input as { id: string | null; name: string; data: unknown };
      const id = input.id ?? "p" + next++;
      saved.set(id, { id, name: input.name, data: JSON.parse(JSON.stringify(input.data)) });
      return { id, name: input.name };
    },
    load_project: (a) => saved.get(String(a.id)) ?? null,
    delete_project: (a) => void saved.delete(String(a.id)),
    ...handlers,
  });
  if (desktop) setTransport(t);
  const store = createAppStore();
  const ed = createEditorModel(store);
  return { t, store, ed, messages, saved };
}

const key = (k: string, mods: Partial<KeyInput> = {}) => {
  let prevented = false;
  const e: KeyInput = {
    key: k, code: k === " " ? "Space" : "Key" + k.toUpperCase(), ctrlKey: false, metaKey: false, shiftKey: false,
    preventDefault: () => void (prevented = true), ...mods,
  };
  return { e, prevented: () => prevented };
};

const clipTimes = (clips: TimelineClip[]) => clips.map((c) => [c.binId, c.srcStart, c.srcEnd]);

describe("reading records", () => {
  it("older music field becomes one beat item; a non-empty audios list wins over the older fields", () => {
    expect(readAudioItems({ audio: { path: "/x/a.mp3" } }).map(({ id, ...a }) => [id.startsWith("au"), a])).toEqual([
      [true, { path: "/x/a.mp3", gain: 1, offset: 0, inPoint: 0, dur: 0, kind: "music", beat: true, label: "a.mp3" }],
    ]);
    const voice = readAudioItems({ voiceovers: [{ path: "C:\\v\\b.wav", start: 3, dur: 2 }] })[0];
    expect([voice.kind, voice.offset, voice.dur, voice.label, voice.beat]).toEqual(["voice", 3, 2, "voice", false]);
    const own = { id: "au9", path: "/m.mp3", gain: 0.5, offset: 1, inPoint: 0, dur: 3, kind: "music", beat: false, label: "m" };
    expect(readAudioItems({ audios: [own], audio: { path: "/old.mp3" }, voiceovers: [{ path: "/v.wav" }] })).toEqual([own]);
  });

  it("a record from another version opens what it can", () => {
    const p = readProject({
      version: 7,
      clips: [{ id: "tl1", binId: "A", path: "/a.mp4", srcStart: 1, srcEnd: 3, kind: "clip", label: "a", thumb: "" }, 42, { id: "tl1", path: "/b.mp4", srcStart: "x", srcEnd: 1e400 }, null],
      bin: "oops",
      scenes: [{ id: "s1", line: "one", picks: [shot("A")], chosen: 9 }],
      aspect: "4:5",
      resolution: 1440,
      subtitles: [{ start: 1, end: 2, text: "a" }, { id: "tx1", start: 3, end: 4, text: "b", style: { size: 40, color: "red", position: "top" } }],
      subStyle: { size: 80, color: "#00FF00", position: "top" },
      keepSourceAudio: "yes",
    });
    expect(clipTimes(p.clips)).toEqual([["A", 1, 3], ["", 0, 0]]);
    const ids = [...p.clips, ...p.subtitles].map((x) => x.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(p.clips[0].id).toBe("tl1");
    expect([p.bin, p.aspect, p.resolution, p.keepSourceAudio, p.scenes[0].chosen, p.scenes[0].narrationText]).toEqual([[], "16:9", 1080, true, 0, "one"]);
    expect(p.subtitles[1].style).toEqual({ size: 40, color: "#FFFFFF", position: "top" });
    expect(p.subStyle).toEqual({ size: 80, color: "#00FF00", position: "top" });
    expect(readProject(null)).toEqual({ ...defaultProject(), voiceId: "" });
  });

  it("canonical text ignores labels, ids, own styles and narration, and rounds times to 3 decimals", () => {
    const base: EditorProject = {
      ...defaultProject(),
      clips: [{ id: "tl1", binId: "A", label: "a", thumb: "", path: "/a", kind: "clip", srcStart: 10, srcEnd: 12 }],
      subtitles: [{ id: "tx1", start: 1, end: 2, text: "t" }],
      scenes: [{ id: "s", line: "l", picks: [], chosen: 0, narrationText: "l" }],
    };
    const c = canonicalProject(base);
    const same = [
      { ...base, clips: [{ ...base.clips[0], id: "tl9", label: "other", narrationDriven: true }] },
      { ...base, clips: [{ ...base.clips[0], srcStart: 10.0004 }] },
      { ...base, subtitles: [{ ...base.subtitles[0], id: "x", style: { size: 1, color: "#000000", position: "top" as const } }] },
      { ...base, scenes: [{ ...base.scenes[0], narration: { audioPath: "/n", dur: 1, status: "ready" as const, cues: [] } }] },
    ];
    for (const p of same) expect(canonicalProject(p)).toBe(c);
    const differ = [
      { ...base, clips: [{ ...base.clips[0], srcStart: 10.001 }] },
      { ...base, scenes: [{ ...base.scenes[0], narrationText: "changed" }] },
      { ...base, voiceId: "clone" },
    ];
    for (const p of differ) expect(canonicalProject(p)).not.toBe(c);
  });
});

describe("editing with history", () => {
  function editing() {
    const s = setup();
    s.store.actions.replaceCut({ bin: [shot("A", 0, 4), shot("B", 10, 12)] });
    s.ed.open();
    return s;
  }

  it("opening makes one clip per bin entry", () => {
    const { ed } = editing();
    expect(clipTimes(ed.getState().clips)).toEqual([["A", 0, 4], ["B", 10, 12]]);
  });

  type Step = (ed: ReturnType<typeof setup>["ed"]) => void;
  const clipId = (ed: ReturnType<typeof setup>["ed"], i: number) => ed.getState().clips[i].id;
  it.each<[string, Step[], (string | number)[][], string[]]>([
    ["split then undo", [(e) => e.setPlayhead(1), (e) => e.split(), (e) => e.undo()], [["A", 0, 4], ["B", 10, 12]], ["A", "B"]],
    ["split, undo, redo", [(e) => e.setPlayhead(1), (e) => e.split(), (e) => e.undo(), (e) => e.redo()], [["A", 0, 1], ["A", 1, 4], ["B", 10, 12]], ["A", "B"]],
    ["removing the only clip of an entry drops the entry", [(e) => e.removeClip(clipId(e, 0))], [["B", 10, 12]], ["B"]],
    ["undo of a removal restores the bin entry", [(e) => e.removeClip(clipId(e, 0)), (e) => e.undo()], [["A", 0, 4], ["B", 10, 12]], ["A", "B"]],
    ["reorder moves clip and bin; undo puts both back", [(e) => e.setDragIdx(1), (e) => e.reorder(0)], [["B", 10, 12], ["A", 0, 4]], ["B", "A"]],
    ["reorder undone", [(e) => e.setDragIdx(1), (e) => e.reorder(0), (e) => e.undo()], [["A", 0, 4], ["B", 10, 12]], ["A", "B"]],
    ["trim drag then undo", [(e) => { const d = e.startTrim(clipId(e, 0), "r", 100); d.move(44); d.move(16); }, (e) => e.undo()], [["A", 0, 4], ["B", 10, 12]], ["A", "B"]],
    ["trim drag keeps the last position", [(e) => { const d = e.startTrim(clipId(e, 0), "r", 100); d.move(44); d.move(16); }], [["A", 0, 2.5], ["B", 10, 12]], ["A", "B"]],
    ["subtitle and aspect edits are not undone; undo reaches the last split", [(e) => e.setPlayhead(1), (e) => e.split(), (e) => e.setSubtitles([{ id: "tx", start: 0, end: 1, text: "a" }]), (e) => e.setAspect("1:1"), (e) => e.undo()], [["A", 0, 4], ["B", 10, 12]], ["A", "B"]],
  ])("%s", (_n, steps, clips, bin) => {
    const { ed, store } = editing();
    for (const s of steps) s(ed);
    expect(clipTimes(ed.getState().clips)).toEqual(clips);
    expect(store.getState().bin.map((b) => b.id)).toEqual(bin);
  });

  it("nothing-changing operations take no snapshot", () => {
    const { ed } = editing();
    ed.setPlayhead(0.03);
    ed.split();
    ed.setDragIdx(1);
    ed.reorder(1);
    ed.startTrim(ed.getState().clips[0].id, "l", 50);
    // A pointer that reports a movement to where it was pressed has not moved.
    const before = ed.getState().clips;
    ed.startTrim(before[0].id, "r", 80).move(80);
    expect([ed.getState().canUndo, ed.getState().dragIdx, ed.getState().clips]).toEqual([false, null, before]);
  });

  it("history keeps 50 steps; a new step after undo ends redo", () => {
    const { ed, store } = setup();
    store.actions.replaceCut({ bin: [shot("A", 0, 100)] });
    ed.open();
    for (let i = 0; i < 51; i++) {
      ed.setPlayhead(1 + i);
      ed.split();
    }
    let n = 0;
    while (ed.getState().canUndo) {
      ed.undo();
      n++;
    }
    expect(n).toBe(50);
    expect(ed.getState().clips.length).toBe(2); // the first split stays
    ed.redo();
    expect(ed.getState().canRedo).toBe(true);
    ed.setPlayhead(70);
    ed.split();
    expect(ed.getState().canRedo).toBe(false);
  });

  it("undo clears the selection", () => {
    const { ed } = editing();
    ed.setPlayhead(1);
    ed.split();
    ed.selectClip(ed.getState().clips[0].id);
    ed.undo();
    expect(ed.getState().selected).toBeNull();
  });
});

describe("keys", () => {
  function keyed() {
    const s = setup();
    s.store.actions.replaceCut({ bin: [shot("A", 0, 4)] });
    s.ed.open();
    s.ed.setPlayhead(1);
    return s;
  }
  it.each<[string, ReturnType<typeof key>[], number, boolean]>([
    // [case, keys, clip count after, last key prevented]
    ["S splits", [key("s")], 2, true],
    ["Shift+S splits", [key("S", { shiftKey: true })], 2, true],
    ["s typed in a field does nothing", [key("s", { targetTag: "input" })], 1, false],
    ["Backspace in a text area does nothing", [key("Backspace", { targetTag: "TEXTAREA" })], 1, false],
    ["Ctrl+Z undoes", [key("s"), key("z", { ctrlKey: true })], 1, true],
    ["Ctrl+Shift+Z redoes", [key("s"), key("z", { ctrlKey: true }), key("Z", { ctrlKey: true, shiftKey: true })], 2, true],
    ["Cmd+Y redoes", [key("s"), key("z", { metaKey: true }), key("y", { metaKey: true })], 2, true],
    ["Delete with nothing selected is left alone", [key("Delete")], 1, false],
    ["S under a dialog or the preview is theirs", [key("s", { covered: true })], 1, false],
  ])("%s", (_n, keys, count, prevented) => {
    const { ed } = keyed();
    for (const k of keys) ed.handleKey(k.e);
    expect([ed.getState().clips.length, keys[keys.length - 1].prevented()]).toEqual([count, prevented]);
  });

  it("Delete removes the selected clip, else the selected subtitles, else the audio item; Space toggles play", () => {
    const { ed } = keyed();
    ed.setSubtitles([{ id: "tx1", start: 0, end: 1, text: "a" }, { id: "tx2", start: 2, end: 3, text: "b" }]);
    ed.selectSub("tx1", false);
    ed.selectSub("tx2", true);
    ed.handleKey(key("Delete").e);
    expect(ed.getState().subtitles).toEqual([]);
    ed.selectClip(ed.getState().clips[0].id);
    ed.handleKey(key("Backspace").e);
    expect([ed.getState().clips.length, ed.getState().selected]).toEqual([0, null]);
    ed.handleKey(key(" ").e);
    expect(ed.getState().playing).toBe(true);
  });
});

describe("keys that move and press", () => {
  it.each<[string, ReturnType<typeof key>[], number, boolean, boolean]>([
    // [case, keys, playhead after (from 1 s, film 4 s), playing, last key prevented]
    ["→ moves the playhead a second later", [key("ArrowRight")], 2, false, true],
    ["← moves it earlier, not before the start", [key("ArrowLeft"), key("ArrowLeft")], 0, false, true],
    ["Shift+→ takes the long step, not past the end", [key("ArrowRight", { shiftKey: true })], 4, false, true],
    ["Home and End go to the ends", [key("End"), key("Home")], 0, false, true],
    ["arrows on a slider are the slider's", [key("ArrowRight", { targetRole: "slider" })], 1, false, false],
    ["Space on a focused button presses the button", [key(" ", { targetTag: "BUTTON" })], 1, false, false],
    ["Space on a focused timeline item presses it", [key(" ", { targetTag: "DIV", targetRole: "button" })], 1, false, false],
    ["Space elsewhere plays", [key(" ", { targetTag: "BODY" })], 1, true, true],
    ["Delete under the preview leaves the selected clip", [key("Delete", { covered: true })], 1, false, false],
  ])("%s", (_n, keys, playhead, playing, prevented) => {
    const s = setup();
    s.store.actions.replaceCut({ bin: [shot("A", 0, 4)] });
    s.ed.open();
    s.ed.setPlayhead(1);
    s.ed.selectClip(s.ed.getState().clips[0].id);
    for (const k of keys) s.ed.handleKey(k.e);
    const st = s.ed.getState();
    expect([st.playhead, st.playing, keys[keys.length - 1].prevented(), st.clips.length]).toEqual([playhead, playing, prevented, 1]);
  });
});

describe("removing audio by key", () => {
  it.each([
    ["the beat reference takes the beat grid with it", "music", true, []],
    ["a voice-over leaves the beat grid", "voice", false, [0.5, 1]],
  ] as const)("%s", (_n, kind, beat, beats) => {
    const { ed } = setup();
    ed.setAudios([{ id: "au1", path: "/a.mp3", gain: 1, offset: 0, inPoint: 0, dur: 4, kind, beat, label: "a" }]);
    ed.setBeats([0.5, 1]);
    ed.selectAudioClip("au1");
    ed.handleKey(key("Delete").e);
    expect([ed.getState().audios, ed.getState().selAudio, ed.getState().beats]).toEqual([[], null, beats]);
  });
});

describe("saving and opening", () => {
  it("first save asks for a name; blanks store the default name; the project becomes saved", async () => {
    const { ed, store, saved } = setup();
    store.actions.replaceCut({ bin: [shot("A")] });
    ed.open();
    await ed.handleSave(false);
    expect(ed.getState().nameDialog).toEqual({ saveAs: false, name: "Untitled cut" });
    await ed.confirmName("   ");
    expect(store.getState().currentProject).toEqual({ id: "p1", name: "Untitled cut" });
    expect([...saved.values()].map((p) => p.name)).toEqual(["Untitled cut"]);
    expect(store.getState().projectDirty).toBe(false);
    ed.setPlayhead(1);
    ed.split();
    expect(store.getState().projectDirty).toBe(true);
    await ed.handleSave(false);
    expect([saved.size, store.getState().projectDirty, (saved.get("p1")!.data as EditorProject).clips.length]).toEqual([1, false, 2]);
  });

  it("Save as writes a second record and leaves the first", async () => {
    const { ed, store, saved } = setup();
    store.actions.replaceCut({ bin: [shot("A")] });
    ed.open();
    await ed.doSave(null, "one");
    ed.setAspect("9:16");
    await ed.handleSave(true);
    await ed.confirmName("two");
    expect([...saved.values()].map((p) => [p.id, p.name, (p.data as EditorProject).aspect])).toEqual([["p1", "one", "16:9"], ["p2", "two", "9:16"]]);
    expect(store.getState().currentProject).toEqual({ id: "p2", name: "two" });
  });

  it("a failed save shows the error and keeps the project unsaved", async () => {
    const { ed, store, messages } = setup({ save_project: () => { throw "disk full"; } });
    store.actions.replaceCut({ bin: [shot("A")] });
    ed.open();
    ed.setAspect("1:1");
    await ed.doSave(null, "x");
    expect([messages, store.getState().projectDirty, store.getState().currentProject.id]).toEqual([["Save failed: disk full"], true, null]);
  });

  it("save, close, reopen: the same timeline comes back clean", async () => {
    const { ed, store } = setup();
    store.actions.replaceCut({ bin: [shot("A", 0, 4), shot("B", 0, 2)] });
    const close = ed.open();
    ed.setPlayhead(1);
    ed.split();
    ed.setSubtitles([{ id: "tx5", start: 1, end: 2, text: "hi" }]);
    await ed.doSave(null, "cut");
    const before = canonicalProject(ed.serializeProject());
    close();
    store.actions.replaceCut({ bin: [], scenes: [] });
    const ed2 = createEditorModel(store);
    await ed2.handleOpen("p1");
    ed2.open();
    expect(canonicalProject(ed2.serializeProject())).toBe(before);
    expect([store.getState().projectDirty, store.getState().screen, store.getState().bin.map((b) => b.id)]).toEqual([false, "editor", ["A", "B"]]);
  });

  it("the kept draft comes back when the editor opens again, still unsaved until it is saved", async () => {
    const { ed, store } = setup();
    store.actions.replaceCut({ bin: [shot("A")] });
    const close = ed.open();
    await ed.doSave(null, "Harbour");
    ed.setResolution(2160);
    expect(store.getState().projectDirty).toBe(true);
    close();
    const ed2 = createEditorModel(store);
    const close2 = ed2.open();
    expect([ed2.getState().resolution, store.getState().projectDirty]).toEqual([2160, true]);
    await ed2.doSave("p1", "Harbour");
    close2();
    createEditorModel(store).open();
    expect([store.getState().projectDirty, store.getState().currentProject.id]).toEqual([false, "p1"]);
  });

  it("opening a missing id changes nothing; a failed open shows its error", async () => {
    const { ed, store, messages } = setup();
    store.actions.replaceCut({ bin: [shot("A")] });
    ed.open();
    await ed.handleOpen("gone");
    expect([messages, ed.getState().clips.length, store.getState().currentProject.id]).toEqual([[], 1, null]);
    const broken = setup({ load_project: () => { throw "bad file"; } });
    await broken.ed.handleOpen("p1");
    expect(broken.messages).toEqual(["Open failed: bad file"]);
  });

  it("deleting the open project keeps its content as an unnamed, unsaved project", async () => {
    const { ed, store, saved } = setup();
    store.actions.replaceCut({ bin: [shot("A")] });
    ed.open();
    await ed.doSave(null, "cut");
    await ed.handleDeleteProject("p1");
    expect([saved.size, store.getState().currentProject, store.getState().editorDraft, ed.getState().clips.length]).toEqual([0, { id: null, name: "" }, null, 1]);
  });

  it("new project empties bin and scenes and sets the voice to aria", () => {
    const { ed, store } = setup();
    store.actions.replaceCut({ bin: [shot("A")], scenes: [{ id: "s", line: "l", picks: [], chosen: 0, narrationText: "l" }] });
    store.actions.setVoice("clone");
    ed.open();
    ed.newProject();
    const s = store.getState();
    expect([s.bin, s.scenes, s.voiceId, ed.getState().clips, s.projectDirty]).toEqual([[], [], "aria", [], false]);
  });

  it("the browser preview only says so", async () => {
    const { ed, t, messages } = setup({}, false);
    await ed.handleSave(false);
    await ed.handleOpen("p1");
    await flush();
    expect([t.calls.length, ed.getState().nameDialog, messages]).toEqual([0, null, []]);
  });
});

describe("working state over a reload of the page", () => {
  // The page's session storage, shared by the page before and after the reload.
  const memoryStorage = () => {
    const m = new Map<string, string>();
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
  };
  const reload = (storage: ReturnType<typeof memoryStorage>) => {
    const working = createWorkingState(storage);
    const store = createAppStore(working.restored(), working);
    working.follow(store);
    return { store, ed: createEditorModel(store) };
  };

  it.each([
    ["an unsaved split", false, true],
    ["a saved split", true, false],
  ])("%s comes back on the editor with the same clips, project and unsaved mark", async (_name, save, dirty) => {
    setup();
    const storage = memoryStorage();
    const working = createWorkingState(storage);
    const live = createAppStore({}, working);
    working.follow(live);
    const model = createEditorModel(live);
    live.actions.replaceCut({ bin: [shot("A"), shot("B", 10, 12)] });
    live.actions.setScreen("editor");
    model.open();
    model.setPlayhead(1);
    model.split();
    if (save) await model.doSave(null, "Kept cut");

    const after = reload(storage);
    expect(after.store.getState().screen).toBe("editor");
    after.ed.open();
    expect(clipTimes(after.ed.getState().clips)).toEqual([["A", 0, 1], ["A", 1, 4], ["B", 10, 12]]);
    expect(after.store.getState().bin.map((s) => s.id)).toEqual(["A", "B"]);
    expect([after.store.getState().currentProject.name, after.store.getState().projectDirty]).toEqual([save ? "Kept cut" : "", dirty]);
  });

  it("the beat grid of the music comes back with the cut, and only while that music is the beat reference", () => {
    const storage = memoryStorage();
    const first = reload(storage);
    first.store.actions.replaceCut({ bin: [shot("A")] });
    first.ed.open();
    first.ed.setAudios(readAudioItems({ audios: [{ id: "au1", path: "/m/bed.mp3", offset: 0, inPoint: 0, dur: 8, kind: "music", beat: true }] }));
    first.ed.setBeat({ bpm: 120, beat_times: [0, 0.5, 1, 1.5, 2], downbeat_times: [0, 2] });
    first.ed.setAnchorAt(1);
    const again = reload(storage);
    again.ed.open();
    const st = again.ed.getState();
    expect([st.beat?.bpm, st.beats.length, st.beatPhase]).toEqual([120, 5, 2]);
    // Another music bed as the reference: the grid is not carried over to it.
    again.ed.setAudios(readAudioItems({ audios: [{ id: "au2", path: "/m/other.mp3", offset: 0, inPoint: 0, dur: 8, kind: "music", beat: true }] }));
    const third = reload(storage);
    third.ed.open();
    expect(third.ed.getState().beat).toBeNull();
  });

  it("the library's filters and search come back", () => {
    setup({ expand_query: () => [], search: () => [], search_text: () => [] });
    const storage = memoryStorage();
    const first = reload(storage);
    first.store.actions.setFolderFilter("/lib/trip");
    first.store.actions.setClassFilter({ dim: "tagGroup", key: "Ocean & Beach" });
    first.store.actions.setKindFilter("clip");
    void first.store.actions.runSearch("dunes at dusk");
    const s = reload(storage).store.getState();
    expect([s.screen, s.folderFilter, s.classFilter, s.kindFilter, s.query, s.lastSearch]).toEqual([
      "library", "/lib/trip", { dim: "tagGroup", key: "Ocean & Beach" }, "clip", "dunes at dusk", { kind: "query", text: "dunes at dusk" },
    ]);
  });

  it("kept after the editor closes; a new project or nothing kept starts empty", () => {
    const storage = memoryStorage();
    const first = reload(storage);
    first.store.actions.replaceCut({ bin: [shot("A")] });
    const close = first.ed.open();
    close();
    first.store.actions.setScreen("library");
    const second = reload(storage);
    expect(second.store.getState().screen).toBe("library");
    second.ed.open();
    expect(second.ed.getState().clips.length).toBe(1);
    second.ed.newProject();
    const third = reload(storage);
    third.ed.open();
    expect([third.ed.getState().clips.length, third.store.getState().projectDirty]).toEqual([0, false]);
    const fresh = reload(memoryStorage());
    expect(fresh.store.getState().screen).toBe("library");
    const broken = createWorkingState({ getItem: () => "{not json", setItem: () => { throw new Error("full"); } });
    expect(broken.restored()).toEqual({});
    expect(() => broken.keepDraft({}, null, "{}")).not.toThrow();
  });
});

describe("unsaved work kept by the back end", () => {
  const memoryStorage = () => {
    const m = new Map<string, string>();
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
  };
  // The back end's store: what it holds, and every record handed to it.
  const backEnd = () => {
    const b = { held: null as Record<string, unknown> | null, calls: [] as (Record<string, unknown> | null)[] };
    return { b, keep: async (r: unknown) => void b.calls.push((b.held = r === null ? null : JSON.parse(JSON.stringify(r)))) };
  };
  const start = (storage: ReturnType<typeof memoryStorage>, keep: (r: never) => Promise<void>) => {
    const working = createWorkingState(storage, keep as never, 0);
    const store = createAppStore(working.restored(), working);
    working.follow(store);
    return { working, store, ed: createEditorModel(store) };
  };

  it("follows the cut once the start-up has decided, and drops it once the cut is saved", async () => {
    setup();
    const { b, keep } = backEnd();
    const run = start(memoryStorage(), keep);
    run.store.actions.replaceCut({ bin: [shot("A"), shot("B")] });
    run.ed.open();
    await run.working.flush();
    expect(b.calls).toEqual([]); // an earlier run's work stands until the start-up's decision
    run.working.activate();
    await run.working.flush();
    expect(b.held?.project).toEqual({ id: null, name: "" }); // never saved: kept though unmarked
    run.ed.setPlayhead(1);
    run.ed.split();
    await run.working.flush();
    expect((b.held?.draft as EditorProject).clips.length).toBe(3);
    expect(typeof b.held?.baseline).toBe("string");
    await run.ed.doSave(null, "Harbour");
    await run.working.flush();
    expect(b.held).toBeNull();
    // A saved project opened and left alone is no work to keep.
    run.ed.setAspect("9:16");
    await run.working.flush();
    expect(b.held?.project).toEqual({ id: "p1", name: "Harbour" });
    run.ed.setAspect("16:9");
    await run.working.flush();
    expect(b.held).toBeNull();
  });

  it.each([
    ["restored", true],
    ["discarded", false],
  ])("an earlier run's cut is offered at the next start and %s", async (_name, restore) => {
    setup();
    const { b, keep } = backEnd();
    const first = start(memoryStorage(), keep);
    first.working.activate();
    first.store.actions.replaceCut({ bin: [shot("A")] });
    first.ed.open();
    first.ed.setAudios(readAudioItems({ audios: [{ id: "au1", path: "/m/bed.mp3", offset: 0, inPoint: 0, dur: 8, kind: "music", beat: true }] }));
    first.ed.setBeat({ bpm: 96, beat_times: [0, 0.625, 1.25], downbeat_times: [0] });
    first.ed.setPlayhead(2);
    first.ed.split();
    await first.working.flush();
    const left = b.held; // the program ended here, killed

    const next = start(memoryStorage(), keep);
    expect(next.working.fresh).toBe(true);
    expect(next.working.offerName(left)).toBe("");
    const offered = next.store.actions.offerKept("", left!);
    expect(next.store.getState().keptOffer).toEqual({ name: "" });
    next.store.actions.answerKeptOffer(restore);
    await offered;
    await next.working.flush();
    expect(next.store.getState().keptOffer).toBeNull();
    if (!restore) {
      expect([b.held, next.store.getState().screen]).toEqual([null, "library"]);
      return;
    }
    expect(next.store.getState().screen).toBe("editor");
    next.ed.open();
    expect(clipTimes(next.ed.getState().clips)).toEqual([["A", 0, 2], ["A", 2, 4]]);
    expect([next.store.getState().projectDirty, next.ed.getState().beat?.bpm]).toEqual([true, 96]);
    expect(b.held).not.toBeNull(); // still kept: still unsaved
    // Nothing to offer: no record, a saved project's, or one that is not a record at all.
    for (const none of [null, { draft: { clips: [] } }, { project: { id: "p1", name: "x" }, draft: { clips: [1] } }, "x"]) {
      expect(next.working.offerName(none)).toBeNull();
    }
  });

  it("the start offers a kept cut only when it differs from its saved project", async () => {
    const data = { clips: [{ id: "tl1", binId: "A", label: "A", thumb: "", path: "/m/A.mp4", kind: "clip", srcStart: 0, srcEnd: 4 }], bin: [shot("A")], scenes: [] };
    const edited = { ...data, clips: [...data.clips, { ...data.clips[0], id: "tl2" }] };
    for (const [draft, offered] of [[data, false], [edited, true]] as const) {
      const { b, keep } = backEnd();
      b.held = { project: { id: "p1", name: "Harbour" }, draft, baseline: "{}", beat: null };
      setup({ load_working_state: () => b.held, load_project: () => ({ id: "p1", name: "Harbour", created_at: 1, updated_at: 1, data }) });
      const run = start(memoryStorage(), keep);
      const done = offerKeptWork(run.store);
      await flush();
      expect(run.store.getState().keptOffer).toEqual(offered ? { name: "Harbour" } : null);
      if (offered) run.store.actions.answerKeptOffer(false);
      await done;
      await run.working.flush();
      expect(b.held).toBeNull(); // saved as it stands, or discarded
    }
  });

  it.each([
    ["assembling a script", (a: AppStore["actions"]) => a.assembleScript("one. two."), true, ["one", "two"], [true, true]],
    ["sending shots from the library", (a: AppStore["actions"]) => a.addToBin([shot("one"), shot("two")]), false, ["A", "one", "two"], []],
  ])("%s over unsaved work asks first and Cancel keeps the cut; a saved cut is replaced without asking", async (_name, act, fromDialog, newBin, dialogWhileMatching) => {
    // Whether the script dialog shows while the script's lines are matched.
    const matching: boolean[] = [];
    const { t } = setup({ expand_query: () => ["one", "two"], search: (a) => (matching.push(store.getState().scriptOpen), [shot(String(a.query))]) });
    const { store, ed: first } = start(memoryStorage(), async () => {});
    const cut = () => [store.getState().bin.map((b) => b.id), ed.getState().aspect, store.getState().currentProject, store.getState().projectDirty];
    store.actions.replaceCut({ bin: [shot("A")] });
    const close = first.open();
    await first.doSave(null, "Harbour");
    first.setAspect("9:16");
    // From the library (the script dialog open for a script): the editor comes up to ask.
    close();
    store.actions.setScreen("library");
    store.actions.setScriptOpen(fromDialog);
    await act(store.actions);
    expect([store.getState().screen, store.getState().scriptOpen, store.getState().replaceAsk !== null]).toEqual(["editor", false, true]);
    const ed = createEditorModel(store);
    ed.open();
    expect(ed.getState().switchAsk).not.toBeNull();
    await ed.answerSwitch("cancel");
    expect([ed.getState().switchAsk, store.getState().replaceAsk, ...cut()]).toEqual([null, null, ["A"], "9:16", { id: "p1", name: "Harbour" }, true]);
    expect(t.calls.filter((c) => c.cmd === "search")).toEqual([]);
    // Asked again in the open editor: Don't save starts the new cut.
    await act(store.actions);
    expect(ed.getState().switchAsk).not.toBeNull();
    await ed.answerSwitch("discard");
    expect([ed.getState().switchAsk, ...cut()]).toEqual([null, newBin, "16:9", { id: null, name: "" }, false]);
    expect(matching).toEqual(dialogWhileMatching);
    // Saved as it stands, the cut is replaced at once.
    await ed.doSave(null, "Second");
    ed.setAspect("1:1");
    ed.setAspect("16:9");
    await act(store.actions);
    expect([ed.getState().switchAsk, store.getState().replaceAsk, store.getState().currentProject]).toEqual([null, null, { id: null, name: "" }]);
  });

  it("closing asks only while there is unsaved work", async () => {
    const { t } = setup({ close_window: () => null });
    const run = start(memoryStorage(), async () => {});
    run.store.actions.requestClose();
    await flush();
    expect(t.calls.map((c) => c.cmd)).toEqual(["close_window"]);
    run.store.actions.replaceCut({ bin: [shot("A")] });
    run.ed.open();
    run.store.actions.setScreen("library");
    run.store.actions.requestClose();
    await flush();
    expect([run.store.getState().closeAsk, run.store.getState().screen, t.calls.length]).toEqual([true, "editor", 1]);
  });
});
