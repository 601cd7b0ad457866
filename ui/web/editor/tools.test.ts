// The editor's tools against the test transport: beat detection, reframing, erasing and
// transcription, each reaching the back end through the command wrappers.
import { afterEach, describe, expect, it, vi } from "vitest";
import { reframeClip } from "../bridge/commands";
import { createTestTransport, type Handler } from "../bridge/testTransport";
import { setTransport } from "../bridge/transport";
import type { ReframeAnswer } from "../bridge/types";
import { createAppStore } from "../store/appStore";
import { translate } from "../text/translate";
import { createEditorModel } from "./editorModel";
import * as er from "./erase";
import type { Aspect, AudioItem, TimelineClip } from "./project";
import { createReframeUnit, previewCenter, reframeSig, type ReframeEntry } from "./reframe";
import { createSubtitleUnit } from "./subtitles";

const flush = () => new Promise((r) => setTimeout(r, 0));
const t = (k: string, v?: Record<string, string | number>) => translate("en", k, v);
const clip = (id: string, srcStart: number, srcEnd: number, label = id + ".mov"): TimelineClip => ({
  id, binId: id, label, thumb: "", path: "/m/" + id + ".mov", kind: "clip", srcStart, srcEnd,
});

afterEach(() => {
  setTransport(undefined);
  vi.restoreAllMocks();
});

function setup(handlers: Record<string, Handler> = {}) {
  const messages: string[] = [];
  const tr = createTestTransport({ "plugin:dialog|message": (a) => void messages.push(String(a.message)), ...handlers });
  setTransport(tr);
  const store = createAppStore();
  const ed = createEditorModel(store);
  return { tr, store, ed, messages, calls: (cmd: string) => tr.calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

describe("beat detection through the editor", () => {
  it("sends the music path, takes the grid with its first downbeat as bar 1 and forgets the taps", async () => {
    const { ed, calls } = setup({ detect_beats: () => ({ bpm: 128, beat_times: [0.2, 0.67, 1.14, 1.61], downbeat_times: [0.67] }) });
    ed.tap(1000);
    ed.tap(1500);
    await ed.analyzeBeats("/music/song.mp3");
    expect(calls("detect_beats")).toEqual([{ path: "/music/song.mp3" }]);
    const s = ed.getState();
    expect([s.beat?.bpm, s.beatPhase, s.beats, s.analyzingBeats, s.tapCount, s.tapBpm]).toEqual([128, 1, [0.2, 0.67, 1.14, 1.61], false, 0, null]);
  });

  it("a failed detection logs, leaves no grid and shows no message", async () => {
    const { ed, messages } = setup({ detect_beats: () => Promise.reject("音频为空") });
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    ed.setBeat({ bpm: 90, beat_times: [0, 1], downbeat_times: [0] });
    await ed.analyzeBeats("/x.mp3");
    expect(log).toHaveBeenCalledWith("beat detect failed", "音频为空");
    expect([ed.getState().beat, ed.getState().beats, messages]).toEqual([null, [], []]);
  });

  it("a detection answering after a project was applied is dropped", async () => {
    let answer: (v: unknown) => void = () => {};
    const { ed } = setup({ detect_beats: () => new Promise((r) => (answer = r)) });
    const run = ed.analyzeBeats("/x.mp3");
    expect(ed.getState().analyzingBeats).toBe(true);
    await flush();
    ed.newProject();
    answer({ bpm: 100, beat_times: [0, 0.6], downbeat_times: [0] });
    await run;
    expect([ed.getState().beat, ed.getState().analyzingBeats]).toEqual([null, false]);
  });

  it("tapped tempo covers the span; the anchor follows the nearest beat; beat match is one undo step", () => {
    const { ed } = setup();
    ed.setClips([clip("a", 0, 3.3), clip("b", 0, 0.5)]);
    [0, 500, 1000, 1500].forEach((ms) => ed.tap(ms));
    ed.applyTap();
    const s = ed.getState();
    expect([s.beat?.bpm, s.beats.length, s.beats.at(-1), s.beatPhase, s.tapCount]).toEqual([120, 18, 8.5, 0, 4]);
    ed.setAnchorAt(1.3);
    expect(ed.getState().beatPhase).toBe(3);
    ed.setGran("beat");
    ed.beatMatch();
    expect(ed.getState().clips.map((c) => c.srcEnd - c.srcStart)).toEqual([0.5, 0.5]);
    ed.undo();
    expect(ed.getState().clips.map((c) => c.srcEnd)).toEqual([3.3, 0.5]);
  });

  it("removing the beat reference item clears the grid and the taps", () => {
    const { ed } = setup();
    const music: AudioItem = { id: "au1", path: "/m.mp3", gain: 1, offset: 0, inPoint: 0, dur: 9, kind: "music", beat: true, label: "m" };
    ed.setAudios([music]);
    ed.setBeat({ bpm: 90, beat_times: [0, 1], downbeat_times: [0] });
    ed.tap(0);
    ed.removeAudio("au1");
    expect([ed.getState().beat, ed.getState().tapCount]).toEqual([null, 0]);
  });
});

describe("reframing", () => {
  const answer = (cx: number, extra: Partial<ReframeAnswer> = {}): ReframeAnswer => ({
    keyframes: [{ t: 0, cx, cy: 0.5 }, { t: 2, cx: cx + 0.2, cy: 0.5 }], crop_w: 0.3164, crop_h: 1, source: "auto", frames: 10, tracked: 8, ...extra,
  });

  function unit(reply: (req: Record<string, unknown>) => Promise<ReframeAnswer>) {
    let aspect: Aspect = "9:16";
    const reqs: Record<string, unknown>[] = [];
    setTransport(createTestTransport({ reframe_clip: (a) => {
      reqs.push(a.req as Record<string, unknown>);
      return reply(a.req as Record<string, unknown>);
    } }));
    const u = createReframeUnit({ desktop: () => true, reframe: reframeClip, aspect: () => aspect });
    return { u, reqs, setAspect: (a: Aspect) => void (aspect = a) };
  }

  it("sends the clip's range, aspect, mode and nudge and keeps the export record of the answer", async () => {
    const { u, reqs } = unit(async () => answer(0.4));
    await u.computeReframe(clip("a", 12, 18.25), "auto", 0);
    expect(reqs).toEqual([{ path: "/m/a.mov", start: 12, end: 18.25, aspect: "9:16", mode: "auto", offset: 0 }]);
    const e = u.entry("a")!;
    expect([e.source, e.tracked, e.computing, e.crop?.cropW, e.sig]).toEqual(["auto", 8, false, 0.3164, "/m/a.mov|12.000|18.250|9:16|auto|0.00"]);
  });

  it("makes no request for 16:9 and asks again only for a new signature", async () => {
    const { u, reqs, setAspect } = unit(async () => answer(0.4));
    const c = clip("a", 0, 4);
    setAspect("16:9");
    await u.computeReframe(c, "auto", 0);
    expect(reqs.length).toBe(0);
    setAspect("9:16");
    await u.computeReframe(c, "auto", 0);
    setAspect("16:9");
    await u.computeReframe(c, "auto", 0);
    setAspect("9:16");
    await u.computeReframe(c, "auto", 0);
    expect(reqs.length).toBe(1);
    setAspect("1:1");
    await u.computeReframe(c, "auto", 0);
    setAspect("9:16");
    await u.computeReframe(c, "auto", 0);
    expect(reqs.map((r) => r.aspect)).toEqual(["9:16", "1:1", "9:16"]);
  });

  it("dragging the nudge asks for every step and keeps only the last, whatever order the answers come in", async () => {
    const pending: { offset: number; resolve: (a: ReframeAnswer) => void }[] = [];
    const { u, reqs } = unit((req) => new Promise((resolve) => pending.push({ offset: req.offset as number, resolve })));
    const c = clip("a", 0, 4);
    for (const v of [0.05, 0.1, 0.15, 0.2, 0.25, 0.3]) u.setOffset(c, v);
    await flush();
    expect(reqs.map((r) => r.offset)).toEqual([0.05, 0.1, 0.15, 0.2, 0.25, 0.3]);
    expect(u.entry("a")!.offset).toBe(0.3);
    pending.slice().reverse().forEach((p) => p.resolve(answer(p.offset)));
    await flush();
    const e = u.entry("a")!;
    expect([e.offset, e.computing, e.crop?.keyframes[0].cx]).toEqual([0.3, false, 0.3]);
  });

  it("a failure keeps the previous crop and is not repeated for the same signature", async () => {
    let fail = false;
    const { u, reqs } = unit(async () => {
      if (fail) throw "重构图：未取到任何帧";
      return answer(0.4);
    });
    const c = clip("a", 0, 4);
    await u.computeReframe(c, "auto", 0);
    fail = true;
    await u.computeReframe(c, "lock", 0);
    await u.computeReframe(c, "lock", 0);
    const e = u.entry("a")!;
    expect([reqs.length, e.mode, e.computing, e.source, e.crop?.cropW]).toEqual([2, "lock", false, "auto", 0.3164]);
  });

  it("export clips: 16:9 plain; others from complete entries, else asked one by one, none on failure", async () => {
    const { u, reqs } = unit(async (req) => {
      if (req.path === "/m/c.mov") throw "源文件不存在";
      return answer(0.6, { source: req.path === "/m/b.mov" ? "none" : "auto", crop_w: req.path === "/m/b.mov" ? 1 : 0.5 });
    });
    const clips = [clip("a", 1, 3), clip("b", 0, 2), clip("c", 0, 2)];
    expect(await u.buildClipsForAspect(clips, "16:9")).toEqual(clips.map((c) => ({ path: c.path, start: c.srcStart, end: c.srcEnd })));
    await u.computeReframe(clips[0], "auto", 0);
    const before = reqs.length;
    const out = await u.buildClipsForAspect(clips, "9:16");
    expect(reqs.length - before).toBe(2);
    expect(out.map((c) => [c.path, c.start, c.end, c.reframe?.cropW ?? null])).toEqual([
      ["/m/a.mov", 1, 3, 0.5], ["/m/b.mov", 0, 2, null], ["/m/c.mov", 0, 2, null],
    ]);
    expect(u.entry("b")).toBeUndefined();
  });

  const entry = (e: Partial<ReframeEntry>): ReframeEntry => ({ mode: "auto", offset: 0, crop: null, source: "auto", tracked: 0, computing: false, sig: "", ...e });
  const crop = { keyframes: [{ t: 0, cx: 0.2, cy: 0.5 }, { t: 4, cx: 0.6, cy: 0.7 }], cropW: 0.3, cropH: 1 };
  it.each([
    // [case, aspect, entry, playhead, centre]
    ["16:9 shows the whole frame", "16:9", entry({ crop }), 3, null],
    ["a crop is followed between keyframes", "9:16", entry({ crop }), 3, { cx: 0.4, cy: 0.6 }],
    ["held after the last keyframe", "9:16", entry({ crop }), 9, { cx: 0.6, cy: 0.7 }],
    ["computing without a crop: whole frame", "9:16", entry({ computing: true }), 3, null],
    ["no crop needed, or no entry: centred", "9:16", entry({ source: "none" }), 3, { cx: 0.5, cy: 0.5 }],
    ["no entry", "1:1", undefined, 3, { cx: 0.5, cy: 0.5 }],
  ])("preview centre: %s", (_n, aspect, e, playhead, want) => {
    const c = previewCenter(aspect, e, { start: 1 }, playhead);
    if (want === null) expect(c).toBeNull();
    else {
      expect(c!.cx).toBeCloseTo(want.cx, 6);
      expect(c!.cy).toBeCloseTo(want.cy, 6);
    }
  });

  it("signatures round the range to 3 and the nudge to 2 decimals", () => {
    expect(reframeSig({ path: "/a", srcStart: 1.00049, srcEnd: 2 }, "1:1", "lock", -0.304)).toBe("/a|1.000|2.000|1:1|lock|-0.30");
  });
});

describe("erasing", () => {
  it.each([
    ["beach.mov", "beach_clean.mp4"],
    ["", "clip_clean.mp4"],
    ["archive.tar.gz", "archive.tar_clean.mp4"],
    [".hidden", ".hidden_clean.mp4"],
    ["plain", "plain_clean.mp4"],
  ])("label %j proposes %s", (label, want) => expect(er.eraseDefaultName(label)).toBe(want));

  it("a box drawn either way is the same box, clamped to the picture", () => {
    const a = er.rectFromDrag({ x: 0.2, y: 0.3 }, { x: 0.6, y: 0.5 });
    const b = er.rectFromDrag({ x: 0.6, y: 0.5 }, { x: 0.2, y: 0.3 });
    expect(b).toEqual(a);
    expect([a.x, a.y, a.w, a.h].map((v) => +v.toFixed(6))).toEqual([0.2, 0.3, 0.4, 0.2]);
    expect(er.rectFromDrag({ x: 0.9, y: -0.2 }, { x: 1.4, y: 0.1 })).toEqual({ x: 0.9, y: 0, w: 0.09999999999999998, h: 0.1 });
  });

  it.each([
    [{ stage: "extract", done: 0, total: 1 }, "Extracting frames…", 0],
    [{ stage: "inpaint", done: 12, total: 48 }, "Erasing frame 12/48", 0.25],
    [{ stage: "encode", done: 48, total: 48 }, "Encoding video…", 1],
    [{ stage: "mystery", done: 0, total: 0 }, "Erasing…", 0.05],
  ])("stage %j reads %s", (p, text, frac) => {
    expect(er.eraseStageLabel(t, p)).toBe(text);
    expect(er.eraseFraction(p)).toBe(frac);
  });

  function eraseSetup(erase: Handler, save: string | null = "/out/beach_clean.mp4") {
    const s = setup({ erase_clip: erase, "plugin:dialog|save": () => save });
    s.ed.setClips([clip("x", 0, 2), clip("beach", 12, 18, "beach.mov")]);
    const id = s.ed.getState().clips[1].id;
    s.ed.selectClip(id);
    const u = er.createEraseUnit({
      desktop: () => true, t, message: async (m) => void s.messages.push(m),
      pickSave: async (name) => {
        s.tr.calls.push({ cmd: "pick", args: { name } });
        return save;
      },
      erase: (req) => s.tr.invoke("erase_clip", { req }) as Promise<string>,
      selected: () => s.ed.laidOut().laid.find((c) => c.id === s.ed.getState().selected) ?? null,
      setPlayhead: s.ed.setPlayhead, clips: () => s.ed.getState().clips, snapshot: s.ed.snapshot, setClips: s.ed.setClips,
      explain: String,
    });
    return { ...s, u, id };
  }

  it("a replacing erase sends the clip's range and box, then plays the used range of the new file", async () => {
    const { u, ed, calls, messages } = eraseSetup(() => "/out/beach_clean.mp4");
    u.enterErase();
    expect([u.getState().eraseMode, ed.getState().playhead]).toEqual([true, 2.01]);
    u.setEraseRect(er.rectFromDrag({ x: 0.7, y: 0.8 }, { x: 0.9, y: 0.95 }));
    await u.runErase();
    expect(calls("pick")).toEqual([{ name: "beach_clean.mp4" }]);
    const req = calls("erase_clip")[0].req as Record<string, unknown>;
    expect(Object.keys(req)).toEqual(["path", "start", "end", "out", "mask"]);
    expect([req.path, req.start, req.end, req.out]).toEqual(["/m/beach.mov", 12, 18, "/out/beach_clean.mp4"]);
    expect(req.mask).toMatchObject({ kind: "rect" });
    const c = ed.getState().clips[1];
    expect([c.path, c.srcStart, c.srcEnd]).toEqual(["/out/beach_clean.mp4", 0, 6]);
    expect(u.getState()).toMatchObject({ eraseMode: false, eraseRect: null, erasing: false, eraseProg: null });
    expect(messages).toEqual(["Erase done — saved to /out/beach_clean.mp4"]);
    ed.undo();
    expect(ed.getState().clips[1].path).toBe("/m/beach.mov");
  });

  it("without replacing, the timeline stays and no undo step is recorded", async () => {
    const { u, ed } = eraseSetup(() => "/out/beach_clean.mp4");
    u.enterErase();
    u.setEraseReplace(false);
    u.setEraseRect({ x: 0.1, y: 0.1, w: 0.2, h: 0.2 });
    const before = ed.getState().clips;
    await u.runErase();
    expect(ed.getState().clips).toBe(before);
    expect(ed.getState().canUndo).toBe(false);
  });

  it.each([
    // [case, box, save answer, erase answer, messages, erase calls, still in erase mode]
    ["no box", null, "/o.mp4", "/o.mp4", ["Draw an erase box on the preview first."], 0, true],
    ["a box 30 % wide and 0.5 % high is refused", { x: 0, y: 0, w: 0.3, h: 0.005 }, "/o.mp4", "/o.mp4", ["Draw an erase box on the preview first."], 0, true],
    ["a cancelled save dialog stops", { x: 0, y: 0, w: 0.3, h: 0.3 }, null, "/o.mp4", [], 0, true],
    ["a failure keeps the mode and the box", { x: 0, y: 0, w: 0.3, h: 0.3 }, "/o.mp4", null, ["Erase failed: 拆帧失败"], 1, true],
  ])("%s", async (_n, box, save, answer, msgs, sent, mode) => {
    const { u, messages, calls, ed } = eraseSetup(() => (answer ? answer : Promise.reject("拆帧失败")), save);
    u.enterErase();
    u.setEraseRect(box);
    await u.runErase();
    expect(messages).toEqual(msgs);
    expect(calls("erase_clip").length).toBe(sent);
    expect([u.getState().eraseMode, u.getState().eraseRect, u.getState().erasing]).toEqual([mode, box, false]);
    expect(ed.getState().clips[1].path).toBe("/m/beach.mov");
  });

  it("the clip keeps the length that was sent when it is trimmed while the erase runs", async () => {
    let done: (v: string) => void = () => {};
    const { u, ed, id } = eraseSetup(() => new Promise((r) => (done = r)));
    u.enterErase();
    u.setEraseRect({ x: 0.1, y: 0.1, w: 0.2, h: 0.2 });
    const run = u.runErase();
    await flush();
    expect(u.getState().erasing).toBe(true);
    u.progress({ stage: "inpaint", done: 3, total: 9 });
    expect(u.getState().eraseProg).toEqual({ stage: "inpaint", done: 3, total: 9 });
    ed.setClips(ed.getState().clips.map((c) => (c.id === id ? { ...c, srcEnd: 15 } : c)));
    done("/out/b.mp4");
    await run;
    expect(ed.getState().clips[1].srcEnd).toBe(6);
  });
});

describe("transcription", () => {
  const voice: AudioItem = { id: "au7", path: "/v/talk.wav", gain: 1, offset: 10, inPoint: 2, dur: 5, kind: "voice", beat: false, label: "talk" };

  function subSetup(handlers: Record<string, Handler>, desktop = true) {
    const s = setup(handlers);
    if (!desktop) setTransport(null);
    s.ed.setAudios([voice]);
    const u = createSubtitleUnit({
      desktop: () => desktop, t, message: async (m) => void s.messages.push(m),
      installedModels: () => s.tr.invoke("installed_models", {}) as Promise<string[]>,
      transcribe: (path) => s.tr.invoke("transcribe_audio", { path }),
      openSettings: () => s.store.actions.setShowSettings(true),
      playhead: () => s.ed.getState().playhead, subtitles: () => s.ed.getState().subtitles, setSubtitles: s.ed.setSubtitles,
      selSubs: () => s.ed.getState().selSubs, setSelSubs: s.ed.setSelSubs, audios: () => s.ed.getState().audios, explain: String,
    });
    return { ...s, u };
  }

  it("turns the item's speech into selected lines inside its window", async () => {
    const { u, ed, messages, calls } = subSetup({
      installed_models: () => ["siglip-b16", "whisper-base"],
      transcribe_audio: () => [{ start: 1, end: 3, text: " one " }, { start: 3, end: 6.5, text: "two" }, { start: 6.5, end: 9, text: "three" }, { start: 9, end: 10, text: "gone" }],
    });
    await u.transcribeAudioClip("au7");
    expect(calls("transcribe_audio")).toEqual([{ path: "/v/talk.wav" }]);
    const subs = ed.getState().subtitles;
    expect(subs.map((s) => [s.start, s.end, s.text])).toEqual([[10, 11, "one"], [11, 14.5, "two"], [14.5, 15, "three"]]);
    expect(ed.getState().selSubs).toEqual(subs.map((s) => s.id));
    expect(messages).toEqual(["Added 3 subtitle lines from speech."]);
    expect([u.getState().transcribing, u.getState().whisperReady]).toEqual([null, true]);
  });

  it.each([
    // [case, installed models, transcription answer, messages, transcription calls, settings opened]
    ["model missing: settings open, nothing sent", () => ["siglip-b16"], () => [], [], 0, true],
    ["model check fails: counts as missing", () => Promise.reject("boom"), () => [], [], 0, true],
    ["no speech", () => ["whisper-base"], () => [{ start: 0, end: 1, text: "  " }], ["No speech detected in this clip."], 1, false],
    ["a failed transcription shows its text", () => ["whisper-base"], () => Promise.reject("解码音频失败（格式不支持？）"), ["解码音频失败（格式不支持？）"], 1, false],
  ])("%s", async (_n, models, answer, msgs, sent, settings) => {
    const { u, ed, messages, calls, store } = subSetup({ installed_models: models, transcribe_audio: answer });
    await u.transcribeAudioClip("au7");
    expect(messages).toEqual(msgs);
    expect(calls("transcribe_audio").length).toBe(sent);
    expect(store.getState().showSettings).toBe(settings);
    expect(ed.getState().subtitles).toEqual([]);
    expect(u.getState().transcribing).toBeNull();
  });

  it("adds a line at the playhead as the only selection and removes the selected lines", () => {
    const { u, ed } = subSetup({});
    ed.setPlayhead(3.456);
    u.addSubtitle();
    u.addSubtitle();
    const [a, b] = ed.getState().subtitles;
    expect([a.start, a.end, a.text, ed.getState().selSubs]).toEqual([3.46, 5.96, "New text", [b.id]]);
    u.updateSub(a.id, { text: "Hello" });
    u.removeSelectedSubs();
    expect(ed.getState().subtitles.map((s) => s.text)).toEqual(["Hello"]);
    expect(ed.getState().selSubs).toEqual([]);
  });

  it("in the browser preview only the desktop note shows", async () => {
    const { u, messages, calls } = subSetup({}, false);
    await u.transcribeAudioClip("au7");
    expect(messages).toEqual(["Please run the desktop app (this is a browser preview)"]);
    expect(calls("installed_models").length + calls("transcribe_audio").length).toBe(0);
  });
});

describe("the tools following the editor", () => {
  it("asks for the selected clip and the clip under the playhead, ends erasing on another selection, forgets on apply", async () => {
    const reqs: string[] = [];
    const s = setup({
      reframe_clip: (a) => {
        const req = a.req as Record<string, unknown>;
        reqs.push(req.path + "@" + req.aspect);
        return { keyframes: [{ t: 0, cx: 0.5, cy: 0.5 }], crop_w: 0.5, crop_h: 1, source: "auto", frames: 1, tracked: 1 };
      },
      installed_models: () => ["whisper-base"],
    });
    const { createEditorTools } = await import("./tools");
    s.ed.setClips([clip("a", 0, 2), clip("b", 0, 2)]);
    const tools = createEditorTools(s.ed, s.store);
    const stop = tools.start();
    await flush();
    expect(reqs).toEqual([]);
    expect(tools.subs.getState().whisperReady).toBe(true);
    s.ed.setAspect("9:16");
    await flush();
    expect(reqs).toEqual(["/m/a.mov@9:16"]);
    const [a, b] = s.ed.getState().clips;
    s.ed.selectClip(b.id);
    await flush();
    expect(reqs).toEqual(["/m/a.mov@9:16", "/m/b.mov@9:16"]);
    const laidB = s.ed.laidOut().laid[1];
    expect([tools.badgeFor(laidB), tools.centerFor(laidB, 2.5)]).toEqual(["auto", { cx: 0.5, cy: 0.5 }]);
    tools.erase.enterErase();
    expect(tools.erase.getState().eraseMode).toBe(true);
    s.ed.selectClip(a.id);
    expect(tools.erase.getState().eraseMode).toBe(false);
    expect(Object.keys(tools.reframe.getState().reframes).length).toBe(2);
    s.ed.newProject();
    expect(tools.reframe.getState().reframes).toEqual({});
    expect(tools.badgeFor(laidB)).toBeNull();
    expect([s.tr.listenerCount("reframe-progress"), s.tr.listenerCount("erase-progress")]).toEqual([1, 1]);
    stop();
    await flush();
    expect(s.tr.listenerCount("reframe-progress") + s.tr.listenerCount("erase-progress")).toBe(0);
  });
});
