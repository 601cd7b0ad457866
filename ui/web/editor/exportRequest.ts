// What the editor sends to the back end for a film and for an editing-program file, built from
// the project as it stands when the export starts; plus the progress texts and the estimate of
// the time left. Pure functions, no React and no bridge.
import type { ExportReframe } from "../bridge/types";
import { narrSceneByBin, narrationCues, type Cue } from "./narration";
import type { Aspect, AudioItem, EditorProject, Resolution, Scene, SubtitleItem, SubtitleStyle, TimelineClip } from "./project";
import type { LaidClip } from "./timeline";

export interface ExportClip {
  path: string;
  start: number;
  end: number;
  reframe?: ExportReframe | null;
}

export interface NarrationItem {
  path: string;
  start: number;
  dur: number;
  gain?: number;
  /** Where a trimmed voice-over starts inside its file (audio items only). */
  inPoint?: number;
  /** False for a second piece of music: the music is lowered only under voices. */
  duck?: boolean;
}

export interface MusicTrack {
  path: string;
  gain: number;
  inPoint: number;
  offset: number;
  /** How much of the file plays; null plays it to its end. */
  dur: number | null;
}

export interface SubtitleCue {
  start: number;
  end: number;
  text: string;
  style: SubtitleStyle;
}

export interface ExportRequest {
  clips: ExportClip[];
  out: string;
  aspect: Aspect;
  resolution: Resolution;
  audio: MusicTrack | null;
  subtitles: SubtitleCue[];
  subtitleStyle: SubtitleStyle;
  burnSubtitles: boolean;
  keepSourceAudio: boolean;
  narration: NarrationItem[];
  duck: boolean;
}

export interface NleRequest {
  clips: ExportClip[];
  out: string;
  format: "fcpxml" | "edl";
  aspect: Aspect;
  resolution: Resolution;
  title: string;
}

/** The project as an export reads it, with its clips laid out. */
export interface ExportSource
  extends Pick<EditorProject, "clips" | "scenes" | "aspect" | "resolution" | "audios" | "subtitles" | "subStyle" | "keepSourceAudio"> {
  laid: LaidClip[];
}

export const NLE_TITLE = "Tolvane Cut";
export const ALL_ASPECTS: Aspect[] = ["16:9", "9:16", "1:1"];

/** The background music: the beat reference, else the first music item, else none. */
export function bgmClip(audios: AudioItem[]): AudioItem | null {
  return audios.find((a) => a.beat) ?? audios.find((a) => a.kind === "music") ?? null;
}

export function musicTrack(item: AudioItem | null): MusicTrack | null {
  if (!item) return null;
  // A length that was never read (0) would cut the music to nothing; it plays to its end instead.
  return { path: item.path, gain: item.gain, inPoint: item.inPoint, offset: item.offset, dur: item.dur > 0 ? item.dur : null };
}

/** The clips of the picture track; away from 16:9 each carries its crop window (or null, which
 *  fits the whole picture into the frame). */
export function clipsForAspect(
  clips: TimelineClip[],
  aspect: Aspect,
  reframeOf: (clip: TimelineClip) => ExportReframe | null = () => null,
): ExportClip[] {
  return clips.map((c) =>
    aspect === "16:9" ? { path: c.path, start: c.srcStart, end: c.srcEnd } : { path: c.path, start: c.srcStart, end: c.srcEnd, reframe: reframeOf(c) },
  );
}

/** Scene narrations at the start of every clip that carries one, then the audio items other
 *  than the background music. */
export function narrationList(src: Pick<ExportSource, "laid" | "scenes" | "audios">, withScenes: boolean): NarrationItem[] {
  const out: NarrationItem[] = [];
  if (withScenes) {
    const byBin = narrSceneByBin(src.scenes);
    for (const c of src.laid) {
      const n = byBin.get(c.binId)?.narration;
      if (n) out.push({ path: n.audioPath, start: c.start, dur: n.dur });
    }
  }
  const bgm = bgmClip(src.audios);
  for (const a of src.audios) {
    if (a === bgm) continue;
    const item: NarrationItem = { path: a.path, start: a.offset, dur: a.dur, gain: a.gain, inPoint: a.inPoint };
    // Another piece of music plays over the music without lowering it.
    if (a.kind === "music") item.duck = false;
    out.push(item);
  }
  return out;
}

export const effStyle = (line: SubtitleItem, project: SubtitleStyle): SubtitleStyle => line.style ?? project;

/** Subtitle lines with their effective styles, then the narration cues in the project's style,
 *  ordered by start; lines with equal starts keep that order. */
export function subtitleList(subtitles: SubtitleItem[], cues: Cue[], subStyle: SubtitleStyle): SubtitleCue[] {
  const all: SubtitleCue[] = [
    ...subtitles.map((s) => ({ start: s.start, end: s.end, text: s.text, style: effStyle(s, subStyle) })),
    ...cues.map((c) => ({ start: c.start, end: c.end, text: c.text, style: subStyle })),
  ];
  return all.map((c, i) => ({ c, i })).sort((a, b) => a.c.start - b.c.start || a.i - b.i).map((x) => x.c);
}

/** The request of the one-film export. */
export function filmRequest(src: ExportSource, out: string, clips: ExportClip[]): ExportRequest {
  const narration = narrationList(src, true);
  const cues = narrationCues(src.laid, narrSceneByBin(src.scenes));
  return {
    clips,
    out,
    aspect: src.aspect,
    resolution: src.resolution,
    audio: musicTrack(bgmClip(src.audios)),
    subtitles: subtitleList(src.subtitles, cues, src.subStyle),
    subtitleStyle: src.subStyle,
    burnSubtitles: true,
    keepSourceAudio: src.keepSourceAudio,
    narration,
    duck: narration.length > 0,
  };
}

/** The request of one film of the three-aspect export: no scene narration and no cues. */
export function aspectFilmRequest(src: ExportSource, aspect: Aspect, out: string, clips: ExportClip[]): ExportRequest {
  const narration = narrationList(src, false);
  return {
    clips,
    out,
    aspect,
    resolution: src.resolution,
    audio: musicTrack(bgmClip(src.audios)),
    subtitles: subtitleList(src.subtitles, [], src.subStyle),
    subtitleStyle: src.subStyle,
    burnSubtitles: true,
    keepSourceAudio: src.keepSourceAudio,
    narration,
    duck: narration.length > 0,
  };
}

export function nleRequest(src: Pick<ExportSource, "clips" | "aspect" | "resolution">, out: string, format: "fcpxml" | "edl"): NleRequest {
  return { clips: clipsForAspect(src.clips, "16:9"), out, format, aspect: src.aspect, resolution: src.resolution, title: NLE_TITLE };
}

/** The file of one aspect in the three-aspect export: "_16x9" before the extension, or "_16x9.mp4"
 *  appended when the name has none. */
export function aspectOutPath(path: string, aspect: Aspect): string {
  const tag = "_" + aspect.replace(":", "x");
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const dot = path.lastIndexOf(".");
  if (dot <= cut) return path + tag + ".mp4";
  return path.slice(0, dot) + tag + path.slice(dot);
}

// ---- progress ------------------------------------------------------------------------------

export interface ExportProgress {
  done: number;
  total: number;
  stage: string;
  /** The share of the film's work done, the stages weighed by their work (when reported). */
  fraction?: number;
}

/** The text key and values of a progress report. */
export function stageLabel(p: ExportProgress): { key: string; values?: Record<string, number> } {
  if (p.stage === "trim") return { key: "editor.stage.trim", values: { i: p.done + 1, n: p.total } };
  if (p.stage === "concat" || p.stage === "compose") return { key: "editor.stage.concat" };
  return { key: "editor.stage.done" };
}

/** How far one film is, 0 to 1: the reported share of the work, else joining and mixing count
 *  as one clip more. */
export function filmFraction(p: ExportProgress): number {
  if (p.stage === "done") return 1;
  if (typeof p.fraction === "number" && Number.isFinite(p.fraction)) return Math.min(1, Math.max(0, p.fraction));
  const n = Math.max(0, p.total);
  if (p.stage === "trim") return n > 0 ? Math.min(n, Math.max(0, p.done)) / (n + 1) : 0;
  if (p.stage === "concat" || p.stage === "compose") return n / (n + 1);
  return 1;
}

/** How far the whole export is, when `films` films are made one after the other and film
 *  `index` (from 0) reports `p`. */
export function exportFraction(p: ExportProgress | null, index = 0, films = 1): number {
  const within = p ? filmFraction(p) : 0;
  return Math.min(1, (Math.max(0, index) + within) / Math.max(1, films));
}

/** Seconds left, from the time spent and the part done; none until there is enough to go on
 *  (a second of work and a few per cent), and none once everything is reported done. */
export function remainingSeconds(elapsed: number, fraction: number): number | null {
  if (!(elapsed >= 1) || !(fraction >= 0.03) || fraction >= 1) return null;
  // Rounded to milliseconds first, so that 20.000000000000004 s reads as 20.
  return Math.ceil(Math.round(((elapsed * (1 - fraction)) / fraction) * 1000) / 1000);
}
