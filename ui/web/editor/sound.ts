// The editor's sound, free of React: the voice list and the cloned voice, reading a subtitle
// aloud into a voice-over, the music and other audio items, and starting the scene narration.
import { newId, type AudioItem, type SubtitleItem } from "./project";
import { round2 } from "./timeline";
import { listenerSet } from "../store/listeners";

export interface VoiceList {
  presets: { id: string; name: string; gender: string }[];
  clone_ready: boolean;
  installed: boolean;
  multilingual: boolean;
}

/** Every language of the multilingual voice model, the most asked-for first. */
export const TTS_LANGUAGES: { code: string; label: string }[] = [
  { code: "en", label: "English" },
  { code: "zh", label: "中文" },
  { code: "es", label: "Español" },
  { code: "fr", label: "Français" },
  { code: "de", label: "Deutsch" },
  { code: "it", label: "Italiano" },
  { code: "pt", label: "Português" },
  { code: "nl", label: "Nederlands" },
  { code: "pl", label: "Polski" },
  { code: "ru", label: "Русский" },
  { code: "tr", label: "Türkçe" },
  { code: "el", label: "Ελληνικά" },
  { code: "da", label: "Dansk" },
  { code: "fi", label: "Suomi" },
  { code: "no", label: "Norsk" },
  { code: "sv", label: "Svenska" },
  { code: "ko", label: "한국어" },
  { code: "ja", label: "日本語" },
  { code: "ar", label: "العربية" },
  { code: "he", label: "עברית" },
  { code: "hi", label: "हिन्दी" },
  { code: "ms", label: "Bahasa Melayu" },
  { code: "sw", label: "Kiswahili" },
];

/** The last part of a path after "/" or "\". */
export const fileName = (path: string) => path.split(/[/\\]/).pop() || path;

/** Where a new music item goes and how long it is: the first one becomes the beat reference
 *  at 0, later ones start at the playhead; an unreadable length fills the film (at least 4 s). */
export function placeMusic(audios: AudioItem[], playhead: number, total: number, length: number): { offset: number; dur: number; beat: boolean } {
  const beat = !audios.some((a) => a.kind === "music" && a.beat);
  const offset = beat ? 0 : round2(Math.max(0, playhead));
  const dur = length > 0 ? round2(length) : round2(Math.max(4, total - offset));
  return { offset, dur, beat };
}

/** Scenes that the narration run will synthesise and those marked as edited. */
export function narrationCounts(scenes: { narrationText: string; narration?: { status: string } }[]): { needed: number; stale: number } {
  let needed = 0;
  let stale = 0;
  for (const s of scenes) {
    const st = s.narration?.status ?? "none";
    if (st === "stale") stale++;
    if (s.narrationText.trim() && (st === "none" || st === "stale")) needed++;
  }
  return { needed, stale };
}

export interface SoundDeps {
  desktop: () => boolean;
  ttsVoices: () => Promise<VoiceList>;
  ttsSetClone: (req: { refAudioPath: string }) => Promise<void>;
  ttsGenerate: (req: { text: string; voiceId: string; language: string }) => Promise<{ audio_path: string; dur: number }>;
  audioDuration: (path: string) => Promise<number>;
  pickAudioFile: () => Promise<string | null>;
  showMessage: (text: string) => Promise<void>;
  t: (key: string, values?: Record<string, string | number>) => string;
  explain: (text: string) => string;
  voiceId: () => string;
  setVoice: (id: string) => void;
  ttsLang: () => string;
  openSettings: () => void;
  /** Starts the store's scene narration. */
  generateNarration: () => void;
  audios: () => AudioItem[];
  setAudios: (items: AudioItem[]) => void;
  selectAudio: (id: string | null) => void;
  selectedAudio: () => string | null;
  playhead: () => number;
  total: () => number;
  /** Beat detection on the beat reference's file, and clearing the grid when it goes. */
  detectBeats?: (path: string) => void;
  clearBeats?: () => void;
}

export interface SoundState {
  voices: VoiceList | null;
  ttsBusy: string | null;
}

const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function createSoundUnit(deps: SoundDeps) {
  let state: SoundState = { voices: null, ttsBusy: null };
  const listeners = listenerSet();
  const set = (patch: Partial<SoundState>) => {
    state = { ...state, ...patch };
    listeners.notify();
  };
  const fail = (e: unknown) => deps.showMessage(deps.explain(errText(e)));
  /** The model is known to be missing (an unread list counts as installed). */
  const notInstalled = () => state.voices !== null && !state.voices.installed;

  const loadVoices = async () => {
    if (!deps.desktop()) return;
    try {
      set({ voices: await deps.ttsVoices() });
    } catch {
      // the picker stays as it was
    }
  };

  const pick = async (): Promise<string | null> => {
    try {
      return await deps.pickAudioFile();
    } catch (e) {
      await fail(e);
      return null;
    }
  };

  const lengthOf = async (path: string) => {
    try {
      const n = await deps.audioDuration(path);
      return typeof n === "number" && Number.isFinite(n) ? n : 0;
    } catch {
      return 0;
    }
  };

  const cloneVoice = async () => {
    if (!deps.desktop()) {
      await deps.showMessage(deps.t("common.desktopOnly"));
      return;
    }
    const path = await pick();
    if (!path) return;
    try {
      await deps.ttsSetClone({ refAudioPath: path });
      await loadVoices();
      deps.setVoice("clone");
    } catch (e) {
      await fail(e);
    }
  };

  const subToSpeech = async (sub: SubtitleItem) => {
    if (!sub.text.trim()) {
      await deps.showMessage(deps.t("editor.text.toSpeechEmpty"));
      return;
    }
    if (!deps.desktop()) {
      await deps.showMessage(deps.t("common.desktopOnly"));
      return;
    }
    if (notInstalled()) {
      deps.openSettings();
      return;
    }
    if (state.ttsBusy) return;
    set({ ttsBusy: sub.id });
    try {
      const r = await deps.ttsGenerate({ text: sub.text, voiceId: deps.voiceId(), language: deps.ttsLang() || "en" });
      const item: AudioItem = {
        id: newId("au"), path: r.audio_path, gain: 1, offset: sub.start, inPoint: 0, dur: r.dur, kind: "voice", beat: false, label: sub.text,
      };
      deps.setAudios([...deps.audios(), item]);
      deps.selectAudio(item.id);
      await deps.showMessage(deps.t("editor.text.toSpeechDone"));
    } catch (e) {
      await fail(e);
    } finally {
      set({ ttsBusy: null });
    }
  };

  const addAudio = async () => {
    if (!deps.desktop()) return;
    const path = await pick();
    if (!path) return;
    const length = await lengthOf(path);
    const place = placeMusic(deps.audios(), deps.playhead(), deps.total(), length);
    const item: AudioItem = { id: newId("au"), path, gain: 1, offset: place.offset, inPoint: 0, dur: place.dur, kind: "music", beat: place.beat, label: fileName(path) };
    deps.setAudios([...deps.audios(), item]);
    deps.selectAudio(item.id);
    if (item.beat) deps.detectBeats?.(path);
  };

  const replaceAudio = async (id: string) => {
    if (!deps.desktop()) return;
    const path = await pick();
    if (!path) return;
    const length = await lengthOf(path);
    let beat = false;
    deps.setAudios(
      deps.audios().map((a) => {
        if (a.id !== id) return a;
        beat = a.beat;
        return { ...a, path, inPoint: 0, dur: length > 0 ? round2(length) : a.dur, label: fileName(path) };
      }),
    );
    if (beat) deps.detectBeats?.(path);
  };

  const patchAudio = (id: string, fields: Partial<Omit<AudioItem, "id">>) =>
    deps.setAudios(deps.audios().map((a) => (a.id === id ? { ...a, ...fields } : a)));

  const removeAudio = (id: string) => {
    const gone = deps.audios().find((a) => a.id === id);
    if (!gone) return;
    deps.setAudios(deps.audios().filter((a) => a.id !== id));
    if (deps.selectedAudio() === id) deps.selectAudio(null);
    if (gone.kind === "music" && gone.beat) deps.clearBeats?.();
  };

  const handleGenerateNarration = () => {
    if (notInstalled()) deps.openSettings();
    else deps.generateNarration();
  };

  return {
    getState: () => state,
    subscribe: listeners.subscribe,
    loadVoices,
    cloneVoice,
    subToSpeech,
    addAudio,
    replaceAudio,
    patchAudio,
    removeAudio,
    handleGenerateNarration,
  };
}

export type SoundUnit = ReturnType<typeof createSoundUnit>;
