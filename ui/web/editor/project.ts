// The cut editor's project: its record, the ids of its items, the reading of saved records
// (older and newer forms alike) and the canonical text that tells saved from unsaved.
import type { Shot } from "../bridge/types";

export type Aspect = "16:9" | "9:16" | "1:1";
export type Resolution = 720 | 1080 | 2160;

export const ASPECTS: { value: Aspect; w: number; h: number }[] = [
  { value: "16:9", w: 16, h: 9 },
  { value: "9:16", w: 9, h: 16 },
  { value: "1:1", w: 1, h: 1 },
];
export const RESOLUTIONS: { value: Resolution; label: string }[] = [
  { value: 720, label: "720p" },
  { value: 1080, label: "1080p" },
  { value: 2160, label: "4K" },
];

export interface TimelineClip {
  id: string;
  binId: string;
  label: string;
  thumb: string;
  path: string;
  kind: "clip" | "image" | string;
  srcStart: number;
  srcEnd: number;
  narrationDriven?: boolean;
}

export interface Narration {
  audioPath: string;
  dur: number;
  status: "none" | "generating" | "ready" | "stale";
  cues: unknown[];
}

export interface Scene {
  id: string;
  line: string;
  picks: Shot[];
  chosen: number;
  narrationText: string;
  narration?: Narration;
}

export interface AudioItem {
  id: string;
  path: string;
  gain: number;
  offset: number;
  inPoint: number;
  dur: number;
  kind: "music" | "voice";
  beat: boolean;
  label: string;
}

export interface SubtitleStyle {
  size: number;
  color: string;
  position: "bottom" | "top";
}

export interface SubtitleItem {
  id: string;
  start: number;
  end: number;
  text: string;
  style?: SubtitleStyle;
}

export interface EditorProject {
  clips: TimelineClip[];
  bin: Shot[];
  scenes: Scene[];
  aspect: Aspect;
  resolution: Resolution;
  audios: AudioItem[];
  subtitles: SubtitleItem[];
  subStyle: SubtitleStyle;
  keepSourceAudio: boolean;
  voiceId: string;
}

export const DEFAULT_SUB_STYLE: SubtitleStyle = { size: 64, color: "#FFFFFF", position: "bottom" };

export function defaultProject(): EditorProject {
  return {
    clips: [],
    bin: [],
    scenes: [],
    aspect: "16:9",
    resolution: 1080,
    audios: [],
    subtitles: [],
    subStyle: { ...DEFAULT_SUB_STYLE },
    keepSourceAudio: true,
    voiceId: "aria",
  };
}

// ---- ids ---------------------------------------------------------------------------------

let counter = 0;
const known = new Set<string>();

/** Marks ids found in a loaded record as taken, so that new ids never repeat them. */
export function reserveIds(ids: Iterable<string>): void {
  for (const id of ids) known.add(id);
}

/** The next id with this prefix: one counter for every prefix, skipping ids already in use. */
export function newId(prefix: "tl" | "au" | "tx"): string {
  for (;;) {
    const id = prefix + ++counter;
    if (!known.has(id)) {
      known.add(id);
      return id;
    }
  }
}

// ---- reading records ---------------------------------------------------------------------

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown, dflt: number): number => (typeof v === "number" && Number.isFinite(v) ? v : dflt);
const str = (v: unknown, dflt = ""): string => (typeof v === "string" ? v : dflt);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

/** The file name of a path: its last part after "/" or "\". */
export function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

function readStyle(v: unknown): SubtitleStyle | undefined {
  if (!isRec(v)) return undefined;
  const color = str(v.color);
  return {
    size: num(v.size, DEFAULT_SUB_STYLE.size),
    color: /^#[0-9a-fA-F]{6}$/.test(color) ? color : DEFAULT_SUB_STYLE.color,
    position: v.position === "top" ? "top" : "bottom",
  };
}

function readShot(v: unknown): Shot | null {
  if (!isRec(v) || typeof v.id !== "string" || typeof v.path !== "string") return null;
  const start = num(v.start, 0);
  return {
    ...v,
    id: v.id,
    path: v.path,
    source: str(v.source, baseName(v.path)),
    thumb: str(v.thumb),
    start,
    end: num(v.end, start),
    score: typeof v.score === "number" && Number.isFinite(v.score) ? v.score : null,
    kind: str(v.kind, "clip"),
  } as Shot;
}

function readClip(v: unknown): TimelineClip | null {
  if (!isRec(v) || typeof v.path !== "string") return null;
  const srcStart = num(v.srcStart, 0);
  const clip: TimelineClip = {
    id: typeof v.id === "string" && v.id ? v.id : "",
    binId: str(v.binId),
    label: str(v.label, baseName(v.path)),
    thumb: str(v.thumb),
    path: v.path,
    kind: str(v.kind, "clip"),
    srcStart,
    srcEnd: num(v.srcEnd, srcStart),
  };
  if (typeof v.narrationDriven === "boolean") clip.narrationDriven = v.narrationDriven;
  return clip;
}

function readNarration(v: unknown): Narration | undefined {
  if (!isRec(v)) return undefined;
  const s = v.status;
  const status = s === "generating" || s === "ready" || s === "stale" ? s : "none";
  return { audioPath: str(v.audioPath), dur: num(v.dur, 0), status, cues: [] };
}

function readScene(v: unknown): Scene | null {
  if (!isRec(v) || typeof v.id !== "string") return null;
  const picks = list(v.picks).map(readShot).filter((s): s is Shot => s !== null).slice(0, 3);
  const line = str(v.line);
  const chosen = Math.trunc(num(v.chosen, 0));
  const scene: Scene = {
    id: v.id,
    line,
    picks,
    chosen: chosen >= 0 && chosen < picks.length ? chosen : 0,
    narrationText: str(v.narrationText, line),
  };
  const n = readNarration(v.narration);
  if (n) scene.narration = n;
  return scene;
}

/** The audio items of a record, built from the older single-track and voice-over fields when
 *  the record has no items of its own. */
export function readAudioItems(record: unknown): AudioItem[] {
  const r = isRec(record) ? record : {};
  const audios = list(r.audios);
  if (audios.length > 0) {
    return audios.filter(isRec).map((a) => ({
      id: typeof a.id === "string" && a.id ? a.id : newId("au"),
      path: str(a.path),
      gain: num(a.gain, 1),
      offset: num(a.offset, 0),
      inPoint: num(a.inPoint, 0),
      dur: num(a.dur, 0),
      kind: a.kind === "voice" ? "voice" : "music",
      beat: a.beat === true,
      label: str(a.label),
    }));
  }
  const out: AudioItem[] = [];
  const music = r.audio;
  if (isRec(music) && typeof music.path === "string" && music.path) {
    out.push({
      id: newId("au"),
      path: music.path,
      gain: num(music.gain, 1),
      offset: num(music.offset, 0),
      inPoint: num(music.inPoint, 0),
      dur: num(music.dur, 0),
      kind: "music",
      beat: true,
      label: baseName(music.path) || "audio",
    });
  }
  for (const v of list(r.voiceovers)) {
    if (!isRec(v)) continue;
    out.push({
      id: typeof v.id === "string" && v.id ? v.id : newId("au"),
      path: str(v.path),
      gain: 1,
      offset: num(v.start, 0),
      inPoint: 0,
      dur: num(v.dur, 0),
      kind: "voice",
      beat: false,
      label: typeof v.label === "string" ? v.label : "voice",
    });
  }
  return out;
}

/** A saved record read into a whole project: absent or malformed fields take their defaults,
 *  malformed items are left out, items without an id (or with one used twice) get a new one. */
export function readProject(record: unknown): EditorProject {
  const r = isRec(record) ? record : {};
  const d = defaultProject();
  const ids = new Set<string>();
  const collect = (id: string) => id && ids.add(id);
  const clips = list(r.clips).map(readClip).filter((c): c is TimelineClip => c !== null);
  const subtitles: SubtitleItem[] = list(r.subtitles)
    .filter(isRec)
    .map((s) => {
      const start = num(s.start, 0);
      const item: SubtitleItem = { id: str(s.id), start, end: num(s.end, start), text: str(s.text) };
      const style = readStyle(s.style);
      if (style) item.style = style;
      return item;
    });
  const audios = readAudioItems(r);
  for (const x of [...clips, ...audios, ...subtitles]) collect(x.id);
  reserveIds(ids);
  const seen = new Set<string>();
  const fresh = (id: string, prefix: "tl" | "au" | "tx") => {
    if (!id || seen.has(id)) id = newId(prefix);
    seen.add(id);
    return id;
  };
  for (const c of clips) c.id = fresh(c.id, "tl");
  for (const a of audios) a.id = fresh(a.id, "au");
  for (const s of subtitles) s.id = fresh(s.id, "tx");
  const aspect = ASPECTS.find((a) => a.value === r.aspect)?.value ?? d.aspect;
  const resolution = RESOLUTIONS.find((x) => x.value === r.resolution)?.value ?? d.resolution;
  return {
    clips,
    bin: list(r.bin).map(readShot).filter((s): s is Shot => s !== null),
    scenes: list(r.scenes).map(readScene).filter((s): s is Scene => s !== null),
    aspect,
    resolution,
    audios,
    subtitles,
    subStyle: readStyle(r.subStyle) ?? d.subStyle,
    keepSourceAudio: typeof r.keepSourceAudio === "boolean" ? r.keepSourceAudio : true,
    voiceId: typeof r.voiceId === "string" ? r.voiceId : "",
  };
}

// ---- canonical text ----------------------------------------------------------------------

const r3 = (x: number) => Math.round(x * 1000) / 1000;

/** The compact text of what makes a project saved or unsaved; labels, ids, thumbnails, own
 *  subtitle styles and narration states are left out. */
export function canonicalProject(p: EditorProject): string {
  return JSON.stringify({
    clips: (p.clips ?? []).map((c) => [c.binId, c.path, r3(c.srcStart), r3(c.srcEnd), c.kind]),
    bin: (p.bin ?? []).map((b) => b.id),
    scenes: (p.scenes ?? []).map((s) => [s.id, s.chosen, s.narrationText]),
    aspect: p.aspect,
    resolution: p.resolution,
    audios: (p.audios ?? []).map((a) => [a.path, a.gain, r3(a.offset), r3(a.inPoint), r3(a.dur), a.kind, a.beat]),
    subtitles: (p.subtitles ?? []).map((s) => [r3(s.start), r3(s.end), s.text]),
    subStyle: p.subStyle,
    keepSourceAudio: p.keepSourceAudio,
    voiceId: p.voiceId,
  });
}
