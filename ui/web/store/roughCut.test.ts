import { afterEach, describe, expect, it } from "vitest";
import { createTestTransport, type Handler } from "../bridge/testTransport";
import { setTransport } from "../bridge/transport";
import type { Settings, Shot } from "../bridge/types";
import type { Scene } from "../editor/project";
import { createAppStore } from "./appStore";
import { mapBounded, SEARCH_CONCURRENCY } from "./roughCut";
import { splitScriptLines } from "./script";

const shot = (id: string, score = 0.5): Shot => ({ id, path: "/m/" + id + ".mp4", source: id, thumb: "", start: 0, end: 4, score, kind: "clip" });
const scene = (id: string, picks: string[], chosen = 0, extra: Partial<Scene> = {}): Scene => ({
  id, line: id + " line", picks: picks.map((p) => shot(p)), chosen, narrationText: id + " line", ...extra,
});
const settings: Settings = { onboarded: true, model_id: "m", language: "en", chat_mode: "", chat_base_url: "", chat_api_key: "", chat_model: "", voice_id: "aria" };
const ids = (shots: Shot[]) => shots.map((s) => s.id);

afterEach(() => setTransport(undefined));

function setup(handlers: Record<string, Handler> = {}, init = {}, desktop = true) {
  const messages: string[] = [];
  const t = createTestTransport({
    "plugin:dialog|message": (a) => void messages.push(String(a.message)),
    save_settings: () => null,
    ...handlers,
  });
  if (desktop) setTransport(t);
  else setTransport(null);
  return { t, messages, store: createAppStore(init) };
}

describe("assembleScript", () => {
  it("searches every scene line with topK 6 and the folder filter, keeps 3 picks, opens a new project", async () => {
    const { t, store } = setup(
      {
        expand_query: () => ["coast at dawn", "", "city at night"],
        search: (a) => (a.query === "coast at dawn" ? ["a", "b", "c", "d"].map((x) => shot(x)) : a.query === "city at night" ? [shot("a")] : []),
      },
      { folderFilter: "/lib", currentProject: { id: "p1", name: "Old" }, editorDraft: {}, scriptOpen: true },
    );
    await store.actions.assembleScript("  Coast at dawn. City at night.  ");
    const s = store.getState();
    expect(t.calls.filter((c) => c.cmd === "expand_query").map((c) => c.args.script)).toEqual(["Coast at dawn. City at night."]);
    expect(t.calls.filter((c) => c.cmd === "search").map((c) => [c.args.query, c.args.topK, c.args.folder])).toEqual([
      ["coast at dawn", 6, "/lib"],
      ["city at night", 6, "/lib"],
    ]);
    // The scenes keep the script as written; the phrases are only searched with.
    expect(s.scenes.map((x) => [x.line, ids(x.picks), x.chosen, x.narrationText])).toEqual([
      ["Coast at dawn.", ["a", "b", "c"], 0, "Coast at dawn."],
      ["City at night.", ["a"], 0, "City at night."],
    ]);
    expect(s.scenes.every((x, i) => new RegExp("^sc\\d+_" + i + "$").test(x.id))).toBe(true);
    // The same hit chosen by two scenes is in the bin once.
    expect(ids(s.bin)).toEqual(["a"]);
    expect([s.screen, s.scriptOpen, s.assembling, s.currentProject, s.projectDirty, s.editorDraft]).toEqual(["editor", false, false, { id: null, name: "" }, false, null]);
  });

  it.each([
    ["a failed expansion falls back to the local lines", () => Promise.reject("no model"), "1. One shot; 2. Two shot", ["One shot", "Two shot"]],
    ["one-character lines give the whole script as the one line", () => Promise.reject("x"), "a; b; c", ["a; b; c"]],
    ["an empty expansion gives the whole script", () => [], "Waves.", ["Waves."]],
  ])("%s", async (_, expand, script, lines) => {
    const { store } = setup({ expand_query: expand as Handler, search: () => Promise.reject("index busy") });
    await store.actions.assembleScript(script);
    expect(store.getState().scenes.map((x) => [x.line, x.picks.length])).toEqual(lines.map((l) => [l, 0]));
  });

  it("every line of a ten-line script gives a scene narrated as written, searched with the expansion's phrases", async () => {
    const lines = Array.from({ length: 10 }, (_, i) => "Shot " + i + ": the Harbour, at dawn!");
    // The expansion keeps eight phrases, lower-cased, without the closing marks.
    const { t, store } = setup({ expand_query: () => lines.slice(0, 8).map((l) => l.toLowerCase().replace(/[!]$/, "")), search: () => [] });
    await store.actions.assembleScript(lines.join("\n"));
    const scenes = store.getState().scenes;
    expect(scenes.map((x) => [x.line, x.narrationText])).toEqual(lines.map((l) => [l, l]));
    expect(t.calls.filter((c) => c.cmd === "search").map((c) => c.args.query)).toEqual(lines.map((l, i) => (i < 8 ? l.toLowerCase().replace(/!$/, "") : l.toLowerCase())));
  });

  it("a line holding a comma is one scene, as many scenes as the dialog counts", async () => {
    const script = "A blue sea, calm!\nFinally, home in Tanzania.\nA street at night";
    // The local expansion of a script of several sentences cuts at commas too.
    const { t, store } = setup({ expand_query: () => ["a blue sea", "calm", "finally", "home in tanzania", "a street at night"], search: () => [] });
    await store.actions.assembleScript(script);
    const scenes = store.getState().scenes;
    expect(scenes.map((x) => x.line)).toEqual(["A blue sea, calm!", "Finally, home in Tanzania.", "A street at night"]);
    expect(scenes.length).toBe(splitScriptLines(script).length);
    expect(t.calls.filter((c) => c.cmd === "search").map((c) => c.args.query)).toEqual(["a blue sea, calm", "finally, home in tanzania", "a street at night"]);
  });

  it("the browser preview builds scenes without candidates; spaces do nothing", async () => {
    const { store } = setup({}, {}, false);
    await store.actions.assembleScript("   \n ");
    expect(store.getState().screen).toBe("library");
    await store.actions.assembleScript("Stars over hills.\nA pier");
    expect(store.getState().scenes).toEqual([
      { id: "sc0", line: "Stars over hills.", picks: [], chosen: 0, narrationText: "Stars over hills." },
      { id: "sc1", line: "A pier", picks: [], chosen: 0, narrationText: "A pier" },
    ]);
  });

  it("a long script is searched with a bounded number of requests in flight and shows progress", async () => {
    let inFlight = 0;
    let most = 0;
    const progress: (number | undefined)[] = [];
    const lines = Array.from({ length: 5000 }, (_, i) => "line " + i);
    const { store } = setup({
      expand_query: () => lines,
      search: async (a) => {
        inFlight++;
        most = Math.max(most, inFlight);
        await new Promise((r) => setTimeout(r, 0));
        inFlight--;
        return [shot("h" + String(a.query).slice(5))];
      },
    });
    store.subscribe(() => progress.push(store.getState().assemblyProgress?.done));
    await store.actions.assembleScript(lines.join("\n"));
    expect(most).toBeLessThanOrEqual(SEARCH_CONCURRENCY);
    expect(store.getState().scenes).toHaveLength(5000);
    expect(store.getState().scenes[4999].picks[0].id).toBe("h4999");
    expect(progress).toContain(2500);
    expect(store.getState().assemblyProgress).toBeNull();
  }, 30_000); // 5,000 searches: seconds on a busy machine

  it("mapBounded keeps the input order whatever order the answers come in", async () => {
    const out = await mapBounded([30, 0, 10, 0], 2, (ms, i) => new Promise<number>((r) => setTimeout(() => r(i), ms)));
    expect(out).toEqual([0, 1, 2, 3]);
  });
});

describe("scenes and bin", () => {
  const three = () => [scene("s1", ["a", "b"]), scene("s2", ["b", "c"]), scene("s3", ["d"])];

  it.each([
    ["choose another pick", (a: Acts) => a.chooseScenePick("s2", 1), ["s1", "s2", "s3"], ["a", "c", "d"]],
    ["choose a pick the scene lacks: its shot leaves the bin", (a: Acts) => a.chooseScenePick("s3", 2), ["s1", "s2", "s3"], ["a", "b"]],
    ["move a scene later", (a: Acts) => a.reorderScene("s1", 1), ["s2", "s1", "s3"], ["b", "a", "d"]],
    ["move the first scene earlier: nothing", (a: Acts) => a.reorderScene("s1", -1), ["s1", "s2", "s3"], ["a", "b", "d"]],
    ["move the last scene later: nothing", (a: Acts) => a.reorderScene("s3", 1), ["s1", "s2", "s3"], ["a", "b", "d"]],
    ["an unknown scene: nothing", (a: Acts) => a.reorderScene("zz", 1), ["s1", "s2", "s3"], ["a", "b", "d"]],
    ["remove a bin item", (a: Acts) => a.removeFromBin("b"), ["s1", "s2", "s3"], ["a", "d"]],
    ["replace the bin", (a: Acts) => a.replaceBin([shot("x")]), ["s1", "s2", "s3"], ["x"]],
  ])("%s", (_, act, order, bin) => {
    const { store } = setup({}, { scenes: three(), bin: [shot("a"), shot("b"), shot("d")] });
    act(store.actions);
    expect(store.getState().scenes.map((s) => s.id)).toEqual(order);
    expect(ids(store.getState().bin)).toEqual(bin);
  });

  it("adding shots leaves script mode, skips ids already in the bin and starts a new project", () => {
    const { store } = setup({}, { scenes: three(), bin: [shot("a")], currentProject: { id: "p1", name: "x" }, editorDraft: {} });
    store.actions.addToBin([shot("a"), shot("e"), shot("e")]);
    const s = store.getState();
    expect([s.scenes, ids(s.bin), s.currentProject.id, s.projectDirty, s.editorDraft]).toEqual([[], ["a", "e"], null, false, null]);
  });

  it("editing narration text turns a narration stale; a scene without one stays without", () => {
    const ready = { audioPath: "/n.wav", dur: 3, status: "ready" as const, cues: [] };
    const { store } = setup({}, { scenes: [scene("s1", ["a"], 0, { narration: ready }), scene("s2", ["b"])] });
    store.actions.setSceneNarrationText("s1", "new words");
    store.actions.setSceneNarrationText("s2", "other words");
    const [a, b] = store.getState().scenes;
    expect([a.narrationText, a.narration, b.narrationText, b.narration]).toEqual(["new words", { ...ready, status: "stale" }, "other words", undefined]);
  });
});

type Acts = ReturnType<typeof createAppStore>["actions"];

describe("voice", () => {
  it("a chosen voice is stored in the settings and survives a reload of the settings", async () => {
    const { t, store } = setup();
    store.actions.setSettings({ ...settings, voice_id: "ryan" });
    expect(store.getState().voiceId).toBe("ryan");
    store.actions.setVoice("clone");
    await new Promise((r) => setTimeout(r, 0));
    expect(store.getState().settings?.voice_id).toBe("clone");
    expect(t.calls.filter((c) => c.cmd === "save_settings").map((c) => (c.args.settings as Settings).voice_id)).toEqual(["clone"]);
    store.actions.setSettings({ ...settings, voice_id: "emma" });
    expect(store.getState().voiceId).toBe("clone");
  });

  it("a failed settings save keeps the chosen voice; without loaded settings nothing is saved", async () => {
    const { t, store } = setup({ save_settings: () => Promise.reject("read-only") });
    store.actions.setVoiceId("emma");
    expect(t.calls).toEqual([]);
    store.actions.setSettings(settings);
    store.actions.setVoiceId("ryan");
    await new Promise((r) => setTimeout(r, 0));
    expect([store.getState().voiceId, store.getState().settings?.voice_id]).toEqual(["ryan", "ryan"]);
  });
});

describe("generateNarration", () => {
  const ready = { audioPath: "/old.wav", dur: 2, status: "ready" as const, cues: [] };

  it("synthesises, one at a time, only the scenes that need it, with the voice and language", async () => {
    let inFlight = 0;
    let most = 0;
    const { t, store, messages } = setup(
      {
        tts_generate: async (a) => {
          const req = a.req as { text: string };
          inFlight++;
          most = Math.max(most, inFlight);
          await new Promise((r) => setTimeout(r, 0));
          inFlight--;
          if (req.text === "fails") throw "Voice model not downloaded.";
          return { audio_path: "/tts/" + req.text + ".wav", dur: 4.5 };
        },
      },
      {
        voiceId: "emma",
        ttsLang: "de",
        scenes: [
          scene("s1", ["a"], 0, { narrationText: "one" }),
          scene("s2", ["b"], 0, { narrationText: "two", narration: ready }),
          scene("s3", ["c"], 0, { narrationText: "   " }),
          scene("s4", ["d"], 0, { narrationText: "fails", narration: { ...ready, status: "stale" } }),
          scene("s5", ["e"], 0, { narrationText: "fails" }),
          scene("s6", ["f"], 0, { narrationText: "six", narration: { ...ready, status: "stale" } }),
        ],
      },
    );
    const seen: string[] = [];
    store.subscribe(() => seen.push(store.getState().scenes.map((s) => s.narration?.status ?? "-").join(",")));
    await store.actions.generateNarration();
    expect(t.calls.filter((c) => c.cmd === "tts_generate").map((c) => c.args.req)).toEqual(
      ["one", "fails", "fails", "six"].map((text) => ({ text, voiceId: "emma", language: "de" })),
    );
    expect(most).toBe(1);
    expect(seen).toContain("generating,ready,-,stale,-,stale");
    const s = store.getState();
    expect(s.scenes.map((x) => x.narration && [x.narration.status, x.narration.audioPath, x.narration.dur])).toEqual([
      ["ready", "/tts/one.wav", 4.5],
      ["ready", "/old.wav", 2],
      undefined,
      ["stale", "/old.wav", 2],
      ["none", "", 0],
      ["ready", "/tts/six.wav", 4.5],
    ]);
    expect([s.generatingNarration, messages]).toEqual([false, ["Voice model not downloaded."]]);
  });

  it("nothing to do: no call and no busy flag; the browser preview does nothing", async () => {
    for (const desktop of [true, false]) {
      const { t, store } = setup({}, { scenes: [scene("s1", ["a"], 0, { narration: ready }), scene("s2", [], 0, { narrationText: "" })] }, desktop);
      const busy: boolean[] = [];
      store.subscribe(() => busy.push(store.getState().generatingNarration));
      await store.actions.generateNarration();
      expect([t.calls, busy]).toEqual([[], []]);
    }
  });

  it("text edited while it is being spoken keeps the new audio but stays stale", async () => {
    let release: () => void = () => {};
    const { store } = setup(
      { tts_generate: () => new Promise((r) => (release = () => r({ audio_path: "/tts/a.wav", dur: 3 }))) },
      { scenes: [scene("s1", ["a"])] },
    );
    const run = store.actions.generateNarration();
    await new Promise((r) => setTimeout(r, 0));
    store.actions.setSceneNarrationText("s1", "changed");
    release();
    await run;
    expect(store.getState().scenes[0].narration).toEqual({ audioPath: "/tts/a.wav", dur: 3, status: "stale", cues: [] });
  });
});
