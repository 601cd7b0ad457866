// Subtitle lines: adding, changing and removing lines, their styles, and turning the spoken
// segments of an audio item into lines at the matching timeline positions.
import { newId, type AudioItem, type SubtitleItem, type SubtitleStyle } from "./project";
import { round2 } from "./timeline";
import { listenerSet } from "../store/listeners";

/** Length of a line added by hand. */
export const NEW_LINE_SECONDS = 2.5;
/** Spoken segments shorter than this inside the item's window make no line. */
export const MIN_SEGMENT_SECONDS = 0.2;

export const SIZE_CHOICES: { label: string; size: number }[] = [
  { label: "S", size: 48 },
  { label: "M", size: 64 },
  { label: "L", size: 84 },
];
export const COLOR_CHOICES = ["#FFFFFF", "#FFD54A", "#4ADE80", "#60A5FA", "#F87171", "#111111"];

export interface Segment {
  start: number;
  end: number;
  text: string;
}

export function newLineAt(playhead: number, text: string): SubtitleItem {
  return { id: newId("tx"), start: round2(playhead), end: round2(playhead + NEW_LINE_SECONDS), text };
}

export function updateSub(subs: SubtitleItem[], id: string, changes: Partial<Omit<SubtitleItem, "id">>): SubtitleItem[] {
  return subs.map((s) => (s.id === id ? { ...s, ...changes } : s));
}

export const effStyle = (sub: SubtitleItem, subStyle: SubtitleStyle): SubtitleStyle => sub.style ?? subStyle;

/** The value of one style key shared by every selected line, or null when they differ. */
export function commonStyle<K extends keyof SubtitleStyle>(
  subs: SubtitleItem[],
  selected: string[],
  subStyle: SubtitleStyle,
  key: K,
): SubtitleStyle[K] | null {
  const sel = subs.filter((s) => selected.includes(s.id));
  if (sel.length === 0) return null;
  const first = effStyle(sel[0], subStyle)[key];
  return sel.every((s) => effStyle(s, subStyle)[key] === first) ? first : null;
}

/** Every selected line takes its effective style with the given keys replaced. */
export function applySelStyle(subs: SubtitleItem[], selected: string[], subStyle: SubtitleStyle, partial: Partial<SubtitleStyle>): SubtitleItem[] {
  return subs.map((s) => (selected.includes(s.id) ? { ...s, style: { ...effStyle(s, subStyle), ...partial } } : s));
}

/** The segments of a transcription answer that are well formed; anything else is left out. */
export function readSegments(answer: unknown): Segment[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (s): s is Segment =>
      !!s && typeof s === "object" && Number.isFinite(s.start) && Number.isFinite(s.end) && typeof s.text === "string",
  );
}

/** Lines for the segments (seconds of the file) that fall inside the item's window. */
export function segmentsToLines(item: Pick<AudioItem, "offset" | "inPoint" | "dur">, segments: Segment[]): SubtitleItem[] {
  const lines: SubtitleItem[] = [];
  for (const seg of segments) {
    const start = Math.max(item.offset, item.offset + seg.start - item.inPoint);
    const end = Math.min(item.offset + item.dur, item.offset + seg.end - item.inPoint);
    const text = seg.text.trim();
    // A small tolerance keeps a 0.2 s overlap that floating point makes 0.19999….
    if (end - start < MIN_SEGMENT_SECONDS - 1e-9 || !text) continue;
    lines.push({ id: newId("tx"), start: round2(start), end: round2(end), text });
  }
  return lines;
}

export interface SubtitleUnitDeps {
  desktop: () => boolean;
  t: (key: string, v?: Record<string, string | number>) => string;
  message: (text: string) => Promise<void>;
  installedModels: () => Promise<string[]>;
  transcribe: (path: string) => Promise<unknown>;
  openSettings: () => void;
  playhead: () => number;
  subtitles: () => SubtitleItem[];
  setSubtitles: (subs: SubtitleItem[]) => void;
  selSubs: () => string[];
  setSelSubs: (ids: string[]) => void;
  audios: () => AudioItem[];
  explain: (e: unknown) => string;
}

export const SPEECH_MODEL = "whisper-base";

/** The subtitle list operations and the transcription of audio items. */
export function createSubtitleUnit(deps: SubtitleUnitDeps) {
  let state = { transcribing: null as string | null, whisperReady: false };
  const listeners = listenerSet();
  const set = (patch: Partial<typeof state>) => {
    state = { ...state, ...patch };
    listeners.notify();
  };

  const checkModel = async (): Promise<boolean> => {
    let ready = false;
    if (deps.desktop()) {
      try {
        const ids = await deps.installedModels();
        ready = Array.isArray(ids) && ids.includes(SPEECH_MODEL);
      } catch {
        ready = false;
      }
    }
    if (ready !== state.whisperReady) set({ whisperReady: ready });
    return ready;
  };

  const addSubtitle = () => {
    const line = newLineAt(deps.playhead(), deps.t("editor.text.placeholder"));
    deps.setSubtitles([...deps.subtitles(), line]);
    deps.setSelSubs([line.id]);
  };

  const removeSelectedSubs = () => {
    const sel = deps.selSubs();
    deps.setSubtitles(deps.subtitles().filter((s) => !sel.includes(s.id)));
    deps.setSelSubs([]);
  };

  const transcribeAudioClip = async (id: string) => {
    if (!deps.desktop()) {
      await deps.message(deps.t("common.desktopOnly"));
      return;
    }
    if (state.transcribing) return;
    const item = deps.audios().find((a) => a.id === id);
    if (!item) return;
    set({ transcribing: id });
    try {
      if (!(await checkModel())) {
        deps.openSettings();
        return;
      }
      const segments = readSegments(await deps.transcribe(item.path));
      // The item may have been moved while the speech was read: its window now counts.
      const now = deps.audios().find((a) => a.id === id) ?? item;
      const lines = segmentsToLines(now, segments);
      if (lines.length === 0) {
        await deps.message(deps.t("editor.transcribe.empty"));
        return;
      }
      deps.setSubtitles([...deps.subtitles(), ...lines]);
      deps.setSelSubs(lines.map((l) => l.id));
      await deps.message(deps.t("editor.transcribe.done", { n: lines.length }));
    } catch (e) {
      await deps.message(deps.explain(e));
    } finally {
      set({ transcribing: null });
    }
  };

  return {
    getState: () => state,
    subscribe: listeners.subscribe,
    checkModel,
    addSubtitle,
    updateSub: (id: string, changes: Partial<Omit<SubtitleItem, "id">>) => deps.setSubtitles(updateSub(deps.subtitles(), id, changes)),
    removeSelectedSubs,
    transcribeAudioClip,
  };
}

export type SubtitleUnit = ReturnType<typeof createSubtitleUnit>;
