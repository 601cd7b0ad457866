import { describe, expect, it } from "vitest";
import type { Shot } from "../bridge/types";
import { afterTimeUpdate, needsSeek, objectPosition, pictureBox, previewCenter, soundsAt, stillStep, subtitleLook, videoTarget } from "./monitor";
import type { AudioItem, Scene, TimelineClip } from "./project";
import { layout } from "./timeline";

const clip = (id: string, srcStart: number, srcEnd: number, kind = "clip"): TimelineClip => ({
  id, binId: id, label: id, thumb: "", path: `/m/${id}.mp4`, kind, srcStart, srcEnd,
});
// a: 0–3 s from source 10–13; b: 3–5 s from source 0–2.
const { laid, total } = layout([clip("a", 10, 13), clip("b", 0, 2)]);
const [a, b] = laid;

describe("following the playhead", () => {
  it.each([
    ["start of a clip", a, 0, 10],
    ["inside a clip", a, 1.5, 11.5],
    ["second clip", b, 4.25, 1.25],
    ["never before the file's start", b, 2, 0],
  ])("%s", (_n, c, playhead, want) => {
    expect(videoTarget(c, playhead)).toBeCloseTo(want, 9);
  });

  it.each([
    [10, 10.25, false],
    [10, 10.26, true],
    [Number.NaN, 3, true],
  ])("video at %s, wanted %s: seek %s", (cur, target, want) => {
    expect(needsSeek(cur, target)).toBe(want);
  });

  it.each([
    ["plays on inside the clip, marked as the video's", a, 11.234, { playhead: 1.23, fromVideo: true, stop: false }],
    ["near the clip's end jumps to the next clip", a, 12.98, { playhead: 3, fromVideo: false, stop: false }],
    ["through the last clip stops exactly at the end", b, 1.99, { playhead: total, fromVideo: false, stop: true }],
  ])("%s", (_n, c, videoTime, want) => {
    expect(afterTimeUpdate(c, videoTime, total)).toEqual(want);
  });

  it("moves through a photo in steps and stops at the film's end", () => {
    const still = layout([clip("p", 0, 0.25, "image")]);
    const p = still.laid[0];
    expect(stillStep(p, 0, still.total)).toEqual({ playhead: 0.1, stop: false });
    expect(stillStep(p, 0.2, still.total)).toEqual({ playhead: 0.25, stop: true });
    expect(stillStep(a, 2.95, total)).toEqual({ playhead: 3, stop: false });
  });
});

describe("picture", () => {
  it.each([
    ["16:9 in a wide area: 460 px high at most", 2000, 900, 16, 9, { w: 818, h: 460 }],
    ["16:9 in a narrow area: width decides", 320, 900, 16, 9, { w: 320, h: 180 }],
    ["9:16 in a low area", 1000, 300, 9, 16, { w: 169, h: 300 }],
    ["not measured yet", 0, 0, 1, 1, { w: 0, h: 0 }],
  ])("%s", (_n, w, h, rw, rh, want) => {
    expect(pictureBox(w, h, rw, rh)).toEqual(want);
  });

  it("places a reframed picture at its crop centre", () => {
    const keys = [{ t: 0, cx: 0.3, cy: 0.5 }, { t: 2, cx: 0.7, cy: 0.5 }];
    expect(objectPosition(previewCenter(keys, a, 0)!)).toBe("30.00% 50.00%");
    expect(objectPosition(previewCenter(keys, b, 4)!)).toBe("50.00% 50.00%");
    expect(previewCenter([], a, 0)).toBeNull();
  });

  it.each([
    [64, "bottom", 460, { fontSize: 27, edge: 21, top: false }],
    [10, "top", 240, { fontSize: 9, edge: 11, top: true }],
    [64, "bottom", 0, { fontSize: 14, edge: 11, top: false }],
  ] as const)("subtitle of size %s at the %s of a %s px box", (size, position, h, want) => {
    expect(subtitleLook({ size, color: "#FFFFFF", position }, h)).toEqual(want);
  });
});

describe("sounds in step with the picture", () => {
  const shot = { id: "a", path: "/m/a.mp4", source: "a", thumb: "", start: 0, end: 3, score: 1, kind: "clip" } as Shot;
  const scenes: Scene[] = [{ id: "s", line: "l", picks: [shot], chosen: 0, narrationText: "l", narration: { audioPath: "/n/a.wav", dur: 2, status: "ready", cues: [] } }];
  const item = (id: string, kind: "music" | "voice", beat: boolean, offset: number, inPoint: number, dur: number, gain: number): AudioItem =>
    ({ id, path: `/a/${id}.mp3`, gain, offset, inPoint, dur, kind, beat, label: id });
  const audios = [item("m", "music", true, 0, 5, 0, 0.8), item("v", "voice", false, 3.5, 1, 1, 2)];

  it.each([
    // The narration speaks over clip a from 0 to 2 s: the music plays at a quarter.
    ["under the narration", 1, [["bgm:m", 6, 0.2], ["nar:0:/n/a.wav", 1, 1], ["au:v", null, 1]]],
    ["between the voices the music is back", 2.5, [["bgm:m", 7.5, 0.8], ["nar:0:/n/a.wav", null, 1], ["au:v", null, 1]]],
    // The voice-over plays from its in-point; a gain above 1 is as loud as an element goes.
    ["under the voice-over", 4, [["bgm:m", 9, 0.2], ["nar:0:/n/a.wav", null, 1], ["au:v", 1.5, 1]]],
  ])("%s", (_n, playhead, want) => {
    expect(soundsAt({ laid, scenes, audios }, playhead).map((s) => [s.key, s.position, s.volume])).toEqual(want);
  });

  it("without narration the music is never ducked", () => {
    expect(soundsAt({ laid, scenes: [], audios: [audios[0]] }, 1)).toEqual([{ key: "bgm:m", path: "/a/m.mp3", position: 6, volume: 0.8 }]);
  });
});
