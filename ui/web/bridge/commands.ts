// One wrapper per back-end command. Screens call these, never a command by name.
import { invoke, isDesktop, logFrontend as bridgeLog, openExternal as bridgeOpen } from "./bridge";
import type {
  ClassDim,
  ClassPathPage,
  Classification,
  ExportReframe,
  LibraryCounts,
  LibraryItem,
  LibraryStatus,
  PendingImport,
  Person,
  Place,
  PlaceEntry,
  Project,
  ProjectSummary,
  RecordedDate,
  ReframeAnswer,
  ReframeKeyframe,
  Session,
  Settings,
  ShareStatus,
  Shot,
  UpdateOffer,
} from "./types";

const orNull = <T>(v: T | null | undefined): T | null => (v === undefined || v === null ? null : v);
const drop = async (p: Promise<unknown>): Promise<void> => {
  await p;
};
const folderArg = (folder?: string | null) => (folder ? folder : null);

// Library folders and indexing
export const pickFolder = async () => orNull(await invoke<string | null>("pick_folder"));
export const scanLibrary = (root: string) => invoke<LibraryItem[]>("scan_library", { root });
export const indexSource = (root: string) => invoke<LibraryCounts | null>("index_source", { root });
export const pendingImports = () => invoke<PendingImport[]>("pending_imports");
export const listSources = () => invoke<string[]>("list_sources");
export const removeSource = (root: string) => invoke<LibraryCounts>("remove_source", { root });
export const libraryStatus = (sources: string[], paths: string[]) =>
  invoke<LibraryStatus>("library_status", { sources, paths });
export const loadLibrary = async () => orNull(await invoke<LibraryCounts | null>("load_library"));
export const loadSession = async () => orNull(await invoke<Session | null>("load_session"));
export const saveSession = (sources: string[], items: LibraryItem[]) => drop(invoke("save_session", { sources, items }));
// Counts only: at a million frames the paths of every entry are tens of megabytes.
export const classify = () => invoke<Classification>("classify", { with_paths: false });
export const classifyPaths = (dim: ClassDim, keys: readonly string[], offset?: number, limit?: number) =>
  invoke<ClassPathPage>("classify_paths", { dim, keys, offset: offset ?? null, limit: limit ?? null });
export const bestCovers = () => invoke<{ path: string; thumb: string }[]>("best_covers");

// Items
export const removeItems = (paths: string[], exclude = false) => invoke<LibraryCounts>("remove_items", { paths, exclude });
export const trashItems = (paths: string[]) =>
  invoke<{ summary: LibraryCounts; failed: string[] }>("trash_items", { paths });
export const revealItem = (path: string) => drop(invoke("reveal_item", { path }));
export const getItemMeta = (path: string) =>
  invoke<{ tags: string[]; rating: number; title?: string }>("get_item_meta", { path });
export const setItemMeta = (path: string, tags: string[], rating: number) =>
  drop(invoke("set_item_meta", { path, tags, rating }));
export const setItemTitle = (path: string, title: string) => drop(invoke("set_item_title", { path, title }));
export const listItemTitles = () => invoke<Record<string, string>>("list_item_titles");
export const recordedDate = (path: string, kind: "clip" | "image") =>
  invoke<RecordedDate | null>("recorded_date", { path, kind });
export const analyzeItem = (thumb: string, file: string) =>
  invoke<{
    tags: string[];
    colors: string[];
    description: string;
    scenes: { t: number; text: string }[];
    onscreen: { t: number; text: string }[];
  }>("analyze_item", { thumb, file });
export const getFrames = (path: string) => invoke<{ t: number; thumb: string }[]>("get_frames", { path });

// Search
export const search = (query: string, topK = 40, folder?: string | null) =>
  invoke<Shot[]>("search", { query, topK, folder: folderArg(folder) });
export const searchText = (query: string, topK = 40, folder?: string | null) =>
  invoke<Shot[]>("search_text", { query, topK, folder: folderArg(folder) });
export const expandQuery = (script: string) => invoke<string[]>("expand_query", { script });
export const personClips = (id: string) => invoke<Shot[]>("person_clips", { id });

// People and places
export const listPeople = () => invoke<Person[]>("list_people");
export const renamePerson = (id: string, name: string) => invoke<Person[]>("rename_person", { id, name });
export const listPlaces = () => invoke<PlaceEntry[]>("list_places");
export const setPlace = (paths: string[], lat: number, lon: number) =>
  invoke<PlaceEntry[]>("set_place", { paths, lat, lon });
export const clearPlace = (paths: string[]) => invoke<PlaceEntry[]>("clear_place", { paths });

// Settings, models and caches
export const getSettings = () => invoke<Settings>("get_settings");
export const saveSettings = (settings: Settings) => drop(invoke("save_settings", { settings }));
export const installedModels = () => invoke<string[]>("installed_models");
export const downloadModel = (id: string) => drop(invoke("download_model", { id }));
export const cancelDownload = (id: string) => drop(invoke("cancel_download", { id }));
export const benchmarkMachine = () => invoke<Record<string, unknown>>("benchmark_machine");
export const cacheInfo = () =>
  invoke<{ thumbs_mb: number; frames_mb: number; index_mb: number; total_mb: number }>("cache_info");
export const clearCache = () => invoke<number>("clear_cache");
/** A download failure that only reports the user's own cancel. */
export const isCancelledDownload = (e: unknown) => String(e).includes("__cancelled__");

// Editor: playback, export, clip tools, voice
export const previewProxy = (path: string) => invoke<string>("preview_proxy", { path });
export const cancelPreview = (path: string) => drop(invoke("cancel_preview", { path }));
/** A playback-copy failure that only reports a stopped conversion. */
export const isCancelledPreview = (e: unknown) => String(e).includes("cancelled");
export const exportTimeline = (req: Record<string, unknown>) => invoke<string>("export_timeline", { req });
export const exportNle = (req: Record<string, unknown>) => drop(invoke("export_nle", { req }));
export const eraseClip = (req: Record<string, unknown>) => invoke<string>("erase_clip", { req });
export const reframeClip = (req: Record<string, unknown>) => invoke<ReframeAnswer>("reframe_clip", { req });
export const detectBeats = (path: string) =>
  invoke<{ bpm: number; beat_times: number[]; downbeat_times: number[] }>("detect_beats", { path });
export const audioDuration = (path: string) => invoke<number>("audio_duration", { path });
export const transcribeAudio = (path: string) =>
  invoke<{ start: number; end: number; text: string }[]>("transcribe_audio", { path });
export const ttsVoices = () =>
  invoke<{
    presets: { id: string; name: string; gender: string }[];
    clone_ready: boolean;
    installed: boolean;
    multilingual: boolean;
  }>("tts_voices");
export const ttsGenerate = (req: { text: string; voiceId: string; language?: string }) =>
  invoke<{ audio_path: string; dur: number }>("tts_generate", { req: { ...req, language: req.language ?? "en" } });
export const ttsSetClone = (req: { refAudioPath: string }) => drop(invoke("tts_set_clone", { req }));

// Projects
export const listProjects = () => invoke<ProjectSummary[]>("list_projects");
export const saveProject = (input: { id: string | null; name: string; data: unknown }) =>
  invoke<ProjectSummary>("save_project", { input });
export const loadProject = async (id: string) => orNull(await invoke<Project | null>("load_project", { id }));
export const deleteProject = (id: string) => drop(invoke("delete_project", { id }));
/** The editor's unsaved work kept by the back end (null drops it); it outlives the program. */
export const keepWorkingState = (state: object | null) => drop(invoke("keep_working_state", { state }));
export const loadWorkingState = async () => orNull(await invoke<Record<string, unknown> | null>("load_working_state"));
/** Closes the window without asking again (the answer to "close-requested"). */
export const closeWindow = () => drop(invoke("close_window"));

// Sharing
export const shareStatus = () => invoke<ShareStatus>("share_status");
export const shareUpdate = (change: { enabled?: boolean; port?: number; code?: string }) =>
  invoke<ShareStatus>("share_update", {
    enabled: change.enabled ?? null,
    port: change.port ?? null,
    code: change.code ?? null,
  });
export const shareNewCode = () => invoke<ShareStatus>("share_new_code");

// Application
export const checkUpdate = async (): Promise<UpdateOffer | null> => {
  if (!isDesktop()) return null;
  return orNull(await invoke<UpdateOffer | null>("check_update"));
};
export const installUpdate = () => drop(invoke("install_update"));
export const openLogDir = () => drop(invoke("open_log_dir"));
export const logFrontend = bridgeLog;
export const openExternal = bridgeOpen;
export const takePendingOpen = async () => orNull(await invoke<string | null>("take_pending_open"));

// Result helpers

export function reframeForExport(a: ReframeAnswer | null | undefined): ExportReframe | null {
  if (!a || !a.keyframes || a.keyframes.length === 0) return null;
  if (a.crop_w >= 0.999 && a.crop_h >= 0.999) return null;
  return { keyframes: a.keyframes, cropW: a.crop_w, cropH: a.crop_h };
}

export function reframeCenterAt(keyframes: ReframeKeyframe[], t: number): { cx: number; cy: number } {
  if (!keyframes || keyframes.length === 0) return { cx: 0.5, cy: 0.5 };
  const first = keyframes[0];
  const last = keyframes[keyframes.length - 1];
  if (t <= first.t) return { cx: first.cx, cy: first.cy };
  if (t >= last.t) return { cx: last.cx, cy: last.cy };
  for (let i = 0; i + 1 < keyframes.length; i++) {
    const a = keyframes[i];
    const b = keyframes[i + 1];
    if (t >= a.t && t <= b.t) {
      const f = b.t === a.t ? 0 : (t - a.t) / (b.t - a.t);
      return { cx: a.cx + (b.cx - a.cx) * f, cy: a.cy + (b.cy - a.cy) * f };
    }
  }
  return { cx: last.cx, cy: last.cy };
}

const LOCAL_STAMP = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$/;

export function formatRecordedDate(r: RecordedDate | null | undefined, lang: string): string {
  if (!r) return "";
  let date: Date | null = null;
  if (r.text) {
    if (r.text.endsWith("Z")) date = new Date(r.text);
    else {
      const m = LOCAL_STAMP.exec(r.text);
      if (m) date = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
    }
  } else if (r.millis !== undefined && r.millis !== null) {
    date = new Date(r.millis);
  }
  if (!date || Number.isNaN(date.getTime())) return "";
  try {
    return new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short" }).format(date);
  } catch {
    return date.toLocaleString();
  }
}

export function placeLabel(place: Place | null | undefined, long = false): string {
  if (!place) return "";
  const parts = long
    ? [place.city, place.region, place.country]
    : [place.city, place.region ? place.region : place.country];
  const out: string[] = [];
  for (const p of parts) if (p && !out.includes(p)) out.push(p);
  return out.join(", ");
}
