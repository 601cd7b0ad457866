// The monitor's arithmetic, free of React: where the video of the clip under the playhead
// should be, how its time updates move the playhead, the framing and the subtitle look, and
// which sounds play where so that narration and music stay in step with the picture.
import { reframeCenterAt } from "../bridge/commands";
import type { ReframeKeyframe } from "../bridge/types";
import { bgmClip, narrationList, type ExportSource } from "./exportRequest";
import type { SubtitleStyle } from "./project";
import { round2, type LaidClip } from "./timeline";

/** The video moves when it is further than this from where the playhead says. */
export const SEEK_SLACK = 0.25;
/** A clip counts as played to its end this close before it. */
export const END_SLACK = 0.03;
export const MAX_BOX_H = 460;
/** Ducked music plays at a quarter of its level while narration speaks, as in the film. */
export const DUCK_FACTOR = 0.25;
/** Photos and clips without a playable picture advance by this step every 100 ms. */
export const STILL_STEP = 0.1;

/** Where in the source the video of `clip` should be at `playhead`. */
export const videoTarget = (clip: LaidClip, playhead: number) => Math.max(0, playhead - clip.start + clip.srcStart);

export const needsSeek = (current: number, target: number) => !(Math.abs(current - target) <= SEEK_SLACK);

/** A time update of the video: the next playhead, whether it came from the video itself (no
 *  seek follows), and whether playback stops at the end of the film. */
export function afterTimeUpdate(clip: LaidClip, videoTime: number, total: number): { playhead: number; fromVideo: boolean; stop: boolean } {
  const t = clip.start + (videoTime - clip.srcStart);
  const end = clip.start + clip.dur;
  if (t >= end - END_SLACK) {
    const at = round2(end);
    if (Math.abs(at - total) <= 0.01) return { playhead: total, fromVideo: false, stop: true };
    return { playhead: at, fromVideo: false, stop: false };
  }
  return { playhead: round2(t), fromVideo: true, stop: false };
}

/** One step of a still clip (a photo, or a video with no playable picture) while playing. */
export function stillStep(clip: LaidClip, playhead: number, total: number): { playhead: number; stop: boolean } {
  const end = clip.start + clip.dur;
  const next = round2(Math.min(end, playhead + STILL_STEP));
  if (next >= round2(end) && Math.abs(round2(end) - total) <= 0.01) return { playhead: total, stop: true };
  return { playhead: next, stop: false };
}

/** The picture box: the project's proportions, as high as the area allows, at most 460 px. */
export function pictureBox(areaW: number, areaH: number, ratioW: number, ratioH: number): { w: number; h: number } {
  const h = Math.max(0, Math.min(MAX_BOX_H, areaH, (areaW * ratioH) / ratioW));
  return { w: Math.round((h * ratioW) / ratioH), h: Math.round(h) };
}

/** The visible part of a covered picture placed at the crop centre. */
export const objectPosition = (c: { cx: number; cy: number }) => `${(c.cx * 100).toFixed(2)}% ${(c.cy * 100).toFixed(2)}%`;

/** The crop centre of a reframed clip at the playhead; keyframe times count from the clip's
 *  first frame. */
export function previewCenter(keyframes: ReframeKeyframe[] | null | undefined, clip: LaidClip, playhead: number): { cx: number; cy: number } | null {
  if (!keyframes || keyframes.length === 0) return null;
  return reframeCenterAt(keyframes, Math.max(0, playhead - clip.start));
}

/** Font size and distance from the edge of a subtitle in a box `boxH` pixels high. */
export function subtitleLook(style: SubtitleStyle, boxH: number): { fontSize: number; edge: number; top: boolean } {
  const h = boxH > 0 ? boxH : 240;
  return { fontSize: Math.max(9, Math.round((h * style.size) / 1080)), edge: Math.round(h * 0.045), top: style.position === "top" };
}

export interface SoundAt {
  /** Stable per sound, so that one element keeps playing one sound. */
  key: string;
  path: string;
  /** Seconds into the file at the playhead, or null while the sound is silent there. */
  position: number | null;
  volume: number;
}

/** Every sound of the film and where it is at the playhead: the background music (ducked
 *  while any narration speaks, as the export mixes it), the scene narrations and the other
 *  audio items. */
export function soundsAt(src: Pick<ExportSource, "laid" | "scenes" | "audios">, playhead: number): SoundAt[] {
  const at = (offset: number, dur: number, inPoint: number) =>
    playhead >= offset && playhead < offset + dur ? inPoint + (playhead - offset) : null;
  const voices = narrationList(src, true);
  const out: SoundAt[] = [];
  const speaking = voices.some((n) => at(n.start, n.dur, 0) !== null);
  const bgm = bgmClip(src.audios);
  if (bgm) {
    const dur = bgm.dur > 0 ? bgm.dur : Number.POSITIVE_INFINITY;
    const duck = voices.length > 0 && speaking ? DUCK_FACTOR : 1;
    out.push({ key: "bgm:" + bgm.id, path: bgm.path, position: at(bgm.offset, dur, bgm.inPoint), volume: clampVolume(bgm.gain * duck) });
  }
  const items = src.audios.filter((a) => a !== bgm);
  const scenePieces = voices.length - items.length;
  voices.forEach((n, i) => {
    const item = i >= scenePieces ? items[i - scenePieces] : null;
    out.push({
      key: item ? "au:" + item.id : `nar:${i}:${n.path}`,
      path: n.path,
      position: at(n.start, n.dur, item ? item.inPoint : 0),
      volume: clampVolume(n.gain ?? 1),
    });
  });
  return out;
}

/** Media elements take volumes from 0 to 1 only; a gain above 1 plays at full level. */
const clampVolume = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 1);
