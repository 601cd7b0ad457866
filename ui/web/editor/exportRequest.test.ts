import { describe, expect, it } from "vitest";
import type { Shot } from "../bridge/types";
import {
  aspectFilmRequest,
  aspectOutPath,
  bgmClip,
  clipsForAspect,
  exportFraction,
  filmRequest,
  nleRequest,
  remainingSeconds,
  stageLabel,
  type ExportSource,
} from "./exportRequest";
import type { AudioItem, Scene, SubtitleStyle, TimelineClip } from "./project";
import { layout } from "./timeline";

// The keys the back end's readers know, required ones first; anything else would be skipped
// there, and a missing required key fails the whole export.
const READER = {
  ExportRequest: { required: ["clips", "out"], optional: ["aspect", "resolution", "audio", "subtitles", "subtitleStyle", "burnSubtitles", "keepSourceAudio", "narration", "duck"] },
  NleRequest: { required: ["clips", "out"], optional: ["format", "aspect", "resolution", "fps", "title"] },
  ExportClip: { required: ["path", "start", "end"], optional: ["reframe"] },
  NarrationClip: { required: ["path", "start", "dur"], optional: ["gain", "inPoint", "duck"] },
  AudioTrack: { required: ["path"], optional: ["gain", "inPoint", "offset", "dur"] },
  Subtitle: { required: ["start", "end", "text"], optional: ["style"] },
  SubtitleStyle: { required: ["size", "color", "position"], optional: [] },
};

function readable(value: Record<string, unknown>, record: keyof typeof READER) {
  const r = READER[record];
  const keys = Object.keys(value);
  for (const k of r.required) expect(keys, `${record} lacks ${k}`).toContain(k);
  for (const k of keys) expect([...r.required, ...r.optional], `${record} has unknown ${k}`).toContain(k);
  for (const [k, v] of Object.entries(value)) {
    if (v === null) expect(["audio", "subtitleStyle", "style", "fps", "title", "reframe", "dur"], `${record}.${k} may not be null`).toContain(k);
  }
}

const shot = (id: string): Shot => ({ id, path: `/m/${id}.mp4`, source: id, thumb: "", start: 0, end: 5, score: 0.9, kind: "clip" }) as Shot;
const clip = (id: string, binId: string, srcStart: number, srcEnd: number): TimelineClip => ({
  id, binId, label: binId, thumb: "", path: `/m/${binId}.mp4`, kind: "clip", srcStart, srcEnd,
});
const audio = (id: string, kind: "music" | "voice", beat: boolean, extra: Partial<AudioItem> = {}): AudioItem => ({
  id, path: `/a/${id}.mp3`, gain: 0.8, offset: 1, inPoint: 2, dur: 6, kind, beat, label: id, ...extra,
});
const style: SubtitleStyle = { size: 64, color: "#FFFFFF", position: "bottom" };
const own: SubtitleStyle = { size: 40, color: "#FF0000", position: "top" };

function project(over: Partial<ExportSource> = {}): ExportSource {
  const clips = over.clips ?? [clip("tl1", "a", 1, 4.5), clip("tl2", "b", 0, 3), clip("tl3", "a", 4.5, 6)];
  const scenes: Scene[] = over.scenes ?? [
    { id: "s1", line: "First.", picks: [shot("a")], chosen: 0, narrationText: "First line.", narration: { audioPath: "/n/1.wav", dur: 2, status: "ready", cues: [] } },
    { id: "s2", line: "Second.", picks: [shot("b")], chosen: 0, narrationText: "Second.", narration: { audioPath: "/n/2.wav", dur: 1, status: "stale", cues: [] } },
  ];
  return {
    clips,
    laid: layout(clips).laid,
    scenes,
    aspect: "16:9",
    resolution: 1080,
    audios: [audio("au1", "music", false), audio("au2", "voice", false), audio("au3", "music", true, { dur: 0 })],
    subtitles: [{ id: "tx1", start: 5, end: 6, text: "Late line", style: own }, { id: "tx2", start: 0.5, end: 1, text: "Early line" }],
    subStyle: style,
    keepSourceAudio: false,
    ...over,
  };
}

describe("film request", () => {
  const src = project();
  const req = filmRequest(src, "/out/film.mp4", clipsForAspect(src.clips, "16:9"));

  it("holds only fields the back end reads, each in the form it reads", () => {
    readable(req as unknown as Record<string, unknown>, "ExportRequest");
    for (const c of req.clips) readable(c as unknown as Record<string, unknown>, "ExportClip");
    for (const n of req.narration) readable(n as unknown as Record<string, unknown>, "NarrationClip");
    readable(req.audio as unknown as Record<string, unknown>, "AudioTrack");
    for (const s of req.subtitles) {
      readable(s as unknown as Record<string, unknown>, "Subtitle");
      readable(s.style as unknown as Record<string, unknown>, "SubtitleStyle");
    }
    expect(Number.isInteger(req.resolution)).toBe(true);
    // The JSON text is what crosses the bridge: nothing may be lost on the way.
    expect(JSON.parse(JSON.stringify(req))).toEqual(req);
  });

  it.each([
    ["clips: source in and out, no crop at 16:9", req.clips, [{ path: "/m/a.mp4", start: 1, end: 4.5 }, { path: "/m/b.mp4", start: 0, end: 3 }, { path: "/m/a.mp4", start: 4.5, end: 6 }]],
    ["out", req.out, "/out/film.mp4"],
    ["aspect and resolution", [req.aspect, req.resolution], ["16:9", 1080]],
    // The beat reference wins over the first music item; its unread length plays the file to its end.
    ["audio: the beat reference", req.audio, { path: "/a/au3.mp3", gain: 0.8, inPoint: 2, offset: 1, dur: null }],
    ["subtitleStyle, burnSubtitles, keepSourceAudio", [req.subtitleStyle, req.burnSubtitles, req.keepSourceAudio], [style, true, false]],
    // Both clips of pick "a" carry the ready narration; the stale one of "b" is left out; then
    // every audio item other than the background music, with its gain; a second music item
    // does not lower the music.
    ["narration", req.narration, [
      { path: "/n/1.wav", start: 0, dur: 2 },
      { path: "/n/1.wav", start: 6.5, dur: 2 },
      { path: "/a/au1.mp3", start: 1, dur: 6, gain: 0.8, inPoint: 2, duck: false },
      { path: "/a/au2.mp3", start: 1, dur: 6, gain: 0.8, inPoint: 2 },
    ]],
    ["duck", req.duck, true],
  ])("%s", (_name, got, want) => {
    expect(got).toEqual(want);
  });

  it("sends subtitle lines and narration cues by start, lines with their own style", () => {
    expect(req.subtitles.map((s) => [s.start, s.end, s.text, s.style])).toEqual([
      [0, 2, "First line.", style],
      [0.5, 1, "Early line", style],
      [5, 6, "Late line", own],
      [6.5, 8.5, "First line.", style],
    ]);
  });

  it("keeps equal starts in their order: lines before cues", () => {
    const r = filmRequest(project({ subtitles: [{ id: "tx", start: 0, end: 1, text: "Line at 0" }] }), "/o.mp4", []);
    expect(r.subtitles.map((s) => s.text)).toEqual(["Line at 0", "First line.", "First line."]);
  });

  it("without narration or extra audio nothing ducks", () => {
    const r = filmRequest(project({ scenes: [], audios: [audio("m", "music", true)] }), "/o.mp4", []);
    expect([r.narration, r.duck, r.audio?.dur]).toEqual([[], false, 6]);
    expect(filmRequest(project({ scenes: [], audios: [] }), "/o.mp4", []).audio).toBeNull();
  });
});

describe("three-aspect films", () => {
  const src = project({ aspect: "9:16" });
  const reframe = { keyframes: [{ t: 0, cx: 0.3, cy: 0.5 }], cropW: 0.316, cropH: 1 };
  it("send the aspect, crop windows away from 16:9, no scene narration and no cues", () => {
    const clips = clipsForAspect(src.clips, "1:1", (c) => (c.id === "tl1" ? reframe : null));
    const r = aspectFilmRequest(src, "1:1", "/o/trip_1x1.mp4", clips);
    expect(r.clips.map((c) => c.reframe)).toEqual([reframe, null, null]);
    expect(r.aspect).toBe("1:1");
    expect(r.narration.map((n) => n.path)).toEqual(["/a/au1.mp3", "/a/au2.mp3"]);
    expect(r.duck).toBe(true);
    expect(r.subtitles.map((s) => s.text)).toEqual(["Early line", "Late line"]);
    readable(r.clips[0] as unknown as Record<string, unknown>, "ExportClip");
    expect(clipsForAspect(src.clips, "16:9", () => reframe).every((c) => !("reframe" in c))).toBe(true);
  });

  it.each([
    ["D:\\out\\trip.mp4", "16:9", "D:\\out\\trip_16x9.mp4"],
    ["D:\\out\\trip.mp4", "9:16", "D:\\out\\trip_9x16.mp4"],
    ["/home/a/trip.film.mp4", "1:1", "/home/a/trip.film_1x1.mp4"],
    ["D:\\out\\trip", "16:9", "D:\\out\\trip_16x9.mp4"],
    ["/home/a.b/trip", "9:16", "/home/a.b/trip_9x16.mp4"],
  ] as const)("%s at %s → %s", (path, aspect, want) => {
    expect(aspectOutPath(path, aspect)).toBe(want);
  });
});

describe("editing-program request", () => {
  it("lists every clip without crop, with the project's aspect and the title", () => {
    const r = nleRequest(project({ aspect: "9:16", resolution: 2160 }), "/o/cut.fcpxml", "fcpxml");
    readable(r as unknown as Record<string, unknown>, "NleRequest");
    for (const c of r.clips) readable(c as unknown as Record<string, unknown>, "ExportClip");
    expect(r).toEqual({
      clips: [{ path: "/m/a.mp4", start: 1, end: 4.5 }, { path: "/m/b.mp4", start: 0, end: 3 }, { path: "/m/a.mp4", start: 4.5, end: 6 }],
      out: "/o/cut.fcpxml", format: "fcpxml", aspect: "9:16", resolution: 2160, title: "Tolvane Cut",
    });
  });
});

describe("background music", () => {
  it.each([
    ["beat reference first", [audio("v", "voice", false), audio("m", "music", false), audio("b", "music", true)], "b"],
    ["else the first music item", [audio("v", "voice", false), audio("m", "music", false)], "m"],
    ["voices only: none", [audio("v", "voice", false)], null],
  ])("%s", (_n, audios, want) => {
    expect(bgmClip(audios)?.id ?? null).toBe(want);
  });
});

describe("progress and time left", () => {
  it.each([
    [{ done: 2, total: 5, stage: "trim" }, "editor.stage.trim", { i: 3, n: 5 }],
    [{ done: 5, total: 5, stage: "concat" }, "editor.stage.concat", undefined],
    [{ done: 5, total: 5, stage: "compose" }, "editor.stage.concat", undefined],
    [{ done: 5, total: 5, stage: "done" }, "editor.stage.done", undefined],
  ])("%j", (p, key, values) => {
    expect(stageLabel(p)).toEqual(values ? { key, values } : { key });
  });

  it.each([
    ["nothing reported yet", null, 0, 1, 0],
    ["third of four clips trimmed", { done: 3, total: 4, stage: "trim" }, 0, 1, 0.6],
    ["joining", { done: 4, total: 4, stage: "concat" }, 0, 1, 0.8],
    ["finished", { done: 4, total: 4, stage: "done" }, 0, 1, 1],
    ["second of three films, half way", { done: 1, total: 1, stage: "compose" }, 1, 3, 0.5],
    ["no clips reported", { done: 0, total: 0, stage: "trim" }, 0, 1, 0],
    // The reported share of the work wins over the clip count: all clips started is not 80 %.
    ["last clip started, a tenth of the work done", { done: 4, total: 5, stage: "trim", fraction: 0.1 }, 0, 1, 0.1],
    ["mixing half way", { done: 5, total: 5, stage: "compose", fraction: 0.7 }, 0, 1, 0.7],
    ["second of two films, a share past the end", { done: 5, total: 5, stage: "compose", fraction: 1.5 }, 1, 2, 1],
    ["finished with a stale share", { done: 5, total: 5, stage: "done", fraction: 0.9 }, 0, 1, 1],
  ])("%s", (_n, p, index, films, want) => {
    expect(exportFraction(p, index, films)).toBeCloseTo(want, 6);
  });

  it.each([
    ["a quarter in 10 s", 10, 0.25, 30],
    ["rounds up", 10, 0.3, 24],
    ["too early to tell", 0.5, 0.5, null],
    ["too little done", 20, 0.01, null],
    ["all done", 20, 1, null],
    ["not a number", Number.NaN, 0.5, null],
  ])("%s", (_n, elapsed, fraction, want) => {
    expect(remainingSeconds(elapsed, fraction)).toBe(want);
  });
});
