import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import type { AudioItem } from "./project";
import { createSoundUnit, narrationCounts, placeMusic, TTS_LANGUAGES, type SoundDeps, type VoiceList } from "./sound";

const music = (id: string, beat: boolean, kind: "music" | "voice" = "music"): AudioItem => ({
  id, path: `/a/${id}.mp3`, gain: 1, offset: 0, inPoint: 0, dur: 10, kind, beat, label: id,
});

describe("music placement", () => {
  it.each([
    ["the first music item goes to 0 as the beat reference", [], 12.347, 30, 95.5, { offset: 0, dur: 95.5, beat: true }],
    ["a second one goes to the playhead", [music("m", true)], 12.347, 30, 95.5, { offset: 12.35, dur: 95.5, beat: false }],
    ["a voice item is no beat reference", [music("v", false, "voice")], 3, 30, 10, { offset: 0, dur: 10, beat: true }],
    ["unreadable length on an empty timeline: 4 s", [], 0, 0, 0, { offset: 0, dur: 4, beat: true }],
    ["unreadable length fills the film from the playhead", [music("m", true)], 2.5, 20, 0, { offset: 2.5, dur: 17.5, beat: false }],
    ["length rounded to 0.01", [], 0, 0, 7.1234, { offset: 0, dur: 7.12, beat: true }],
  ])("%s", (_n, audios, playhead, total, length, want) => {
    expect(placeMusic(audios, playhead, total, length)).toEqual(want);
  });

  it("counts the scenes to narrate and the edited ones", () => {
    const s = (text: string, status?: string) => ({ narrationText: text, narration: status ? { status } : undefined });
    expect(narrationCounts([s("a"), s("b", "none"), s("c", "stale"), s(" ", "stale"), s("d", "ready"), s("e", "generating")])).toEqual({ needed: 3, stale: 2 });
  });
});

const voices: VoiceList = { presets: [{ id: "aria", name: "Aria", gender: "f" }], clone_ready: false, installed: true, multilingual: false };

function rig(over: Partial<SoundDeps> = {}) {
  let audios: AudioItem[] = [];
  let selected: string | null = null;
  let voice = "aria";
  const log: string[] = [];
  const deps: SoundDeps = {
    desktop: () => true,
    ttsVoices: async () => voices,
    ttsSetClone: async (req) => void log.push("clone " + req.refAudioPath),
    ttsGenerate: async (req) => {
      log.push("tts " + JSON.stringify(req));
      return { audio_path: "/cache/x.wav", dur: 2.5 };
    },
    audioDuration: async () => 30,
    pickAudioFile: async () => "/music/Song One.mp3",
    showMessage: async (text) => void log.push("msg " + text),
    t: (key) => key,
    explain: (text) => text,
    voiceId: () => voice,
    setVoice: (id) => void (voice = id),
    ttsLang: () => "de",
    openSettings: () => void log.push("settings"),
    generateNarration: () => void log.push("narrate"),
    audios: () => audios,
    setAudios: (a) => void (audios = a),
    selectAudio: (id) => void (selected = id),
    selectedAudio: () => selected,
    playhead: () => 8,
    total: () => 20,
    detectBeats: (path) => void log.push("beats " + path),
    clearBeats: () => void log.push("clear beats"),
    ...over,
  };
  return { unit: createSoundUnit(deps), log, audios: () => audios, selected: () => selected, voice: () => voice };
}

describe("sound unit", () => {
  it("adds music: the reference first, then at the playhead; removing the reference frees the role", async () => {
    const r = rig();
    await r.unit.addAudio();
    await r.unit.addAudio();
    const [a, b] = r.audios();
    expect([a.offset, a.beat, a.label, a.dur, b.offset, b.beat]).toEqual([0, true, "Song One.mp3", 30, 8, false]);
    expect(r.selected()).toBe(b.id);
    expect(r.log).toEqual(["beats /music/Song One.mp3"]);
    r.unit.removeAudio(a.id);
    expect(r.log).toEqual(["beats /music/Song One.mp3", "clear beats"]);
    await r.unit.addAudio();
    expect(r.audios().map((x) => [x.offset, x.beat])).toEqual([[8, false], [0, true]]);
  });

  it("replaces a file keeping place, volume and role; removing a voice-over leaves the beats", async () => {
    const r = rig({ audioDuration: () => Promise.reject("no length") });
    await r.unit.addAudio();
    const id = r.audios()[0].id;
    r.unit.patchAudio(id, { gain: 0.4, offset: 3, inPoint: 1.5 });
    await r.unit.replaceAudio(id);
    expect(r.audios()[0]).toMatchObject({ id, gain: 0.4, offset: 3, inPoint: 0, dur: 20, beat: true, kind: "music" });
    r.unit.removeAudio("nothing");
    r.unit.patchAudio(id, { kind: "voice", beat: false });
    r.unit.removeAudio(id);
    expect(r.log.filter((l) => l === "clear beats")).toEqual([]);
  });

  it("reads a subtitle aloud into a voice-over at its start", async () => {
    const r = rig();
    await r.unit.subToSpeech({ id: "tx1", start: 4.2, end: 6, text: "Hello there" });
    expect(r.log).toEqual(['tts {"text":"Hello there","voiceId":"aria","language":"de"}', "msg editor.text.toSpeechDone"]);
    expect(r.audios()).toMatchObject([{ path: "/cache/x.wav", gain: 1, offset: 4.2, inPoint: 0, dur: 2.5, kind: "voice", beat: false, label: "Hello there" }]);
    expect(r.selected()).toBe(r.audios()[0].id);
    expect(r.unit.getState().ttsBusy).toBeNull();
  });

  it.each([
    ["blank text asks for text first", {}, "   ", ["msg editor.text.toSpeechEmpty"]],
    ["the browser preview says so", { desktop: () => false }, "Hi", ["msg common.desktopOnly"]],
    ["a failure shows the back end's text and adds nothing", { ttsGenerate: () => Promise.reject("Unsupported language 'de' for the multilingual voice model.") }, "Hi",
      ["msg Unsupported language 'de' for the multilingual voice model."]],
  ])("%s", async (_n, over, text, want) => {
    const r = rig(over as Partial<SoundDeps>);
    await r.unit.subToSpeech({ id: "tx1", start: 0, end: 1, text });
    expect(r.log).toEqual(want);
    expect(r.audios()).toEqual([]);
    expect(r.unit.getState().ttsBusy).toBeNull();
  });

  it("without the voice model reading aloud and narration open the settings", async () => {
    const r = rig({ ttsVoices: async () => ({ ...voices, installed: false }) });
    r.unit.handleGenerateNarration(); // the list is not read yet: the run starts
    await r.unit.loadVoices();
    await r.unit.subToSpeech({ id: "tx1", start: 0, end: 1, text: "Hi" });
    r.unit.handleGenerateNarration();
    expect(r.log).toEqual(["narrate", "settings", "settings"]);
  });

  it("imports a clone, reads the list again and picks the cloned voice; a failed list stays", async () => {
    let lists = 0;
    const r = rig({ ttsVoices: async () => (++lists === 3 ? Promise.reject("boom") : { ...voices, clone_ready: lists > 1 }) });
    await r.unit.loadVoices();
    await r.unit.cloneVoice();
    expect([r.log, r.voice(), r.unit.getState().voices?.clone_ready]).toEqual([["clone /music/Song One.mp3"], "clone", true]);
    await r.unit.loadVoices();
    expect(r.unit.getState().voices?.clone_ready).toBe(true);
    const bad = rig({ ttsSetClone: () => Promise.reject("Could not read the voice sample. Please choose a valid audio file.") });
    await bad.unit.cloneVoice();
    expect([bad.log, bad.voice()]).toEqual([["msg Could not read the voice sample. Please choose a valid audio file."], "aria"]);
  });
});

describe("narration languages", () => {
  it("offers every language the multilingual voice model speaks, each once", () => {
    // The back end's list of the model's languages is the authority.
    const src = readFileSync(new URL("../../../src/tts/synth_ml.cpp", import.meta.url), "utf8");
    const list = /kLanguages = \{([^}]*)\}/.exec(src);
    expect(list).not.toBeNull();
    const spoken = [...list![1].matchAll(/"([a-z]+)"/g)].map((m) => m[1]).sort();
    const offered = TTS_LANGUAGES.map((l) => l.code);
    expect([...offered].sort()).toEqual(spoken);
    expect(new Set(offered).size).toBe(offered.length);
    expect(offered[0]).toBe("en");
  });
});
