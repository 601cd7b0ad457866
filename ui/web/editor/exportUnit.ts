// The editor's export operations and their state, free of React: one film, three films (one per
// aspect) and an editing-program file. Requests are built from the project as it stands when the
// export starts; progress comes from "export-progress" through `onProgress`.
import type { DialogFilter } from "../bridge/bridge";
import {
  ALL_ASPECTS,
  aspectFilmRequest,
  aspectOutPath,
  clipsForAspect,
  exportFraction,
  filmRequest,
  nleRequest,
  remainingSeconds,
  type ExportClip,
  type ExportProgress,
  type ExportRequest,
  type ExportSource,
  type NleRequest,
} from "./exportRequest";
import type { Aspect, TimelineClip } from "./project";
import { listenerSet } from "../store/listeners";

export interface ExportDeps {
  desktop: () => boolean;
  /** The project at this moment. */
  source: () => ExportSource;
  pickSavePath: (defaultName: string, filter: DialogFilter) => Promise<string | null>;
  exportTimeline: (req: ExportRequest) => Promise<string>;
  exportNle: (req: NleRequest) => Promise<void>;
  showMessage: (text: string) => Promise<void>;
  t: (key: string, values?: Record<string, string | number>) => string;
  /** A back-end failure in words the user reads. */
  explain: (text: string) => string;
  /** The clips for an aspect with their crop windows; may analyse clips first. */
  buildClipsForAspect?: (clips: TimelineClip[], aspect: Aspect) => Promise<ExportClip[]>;
  now: () => number;
}

export interface ExportFinished {
  /** The text shown: where the film or file went. */
  text: string;
  /** The file to show in its folder. */
  reveal: string;
}

export interface ExportState {
  exporting: boolean;
  exportProg: ExportProgress | null;
  /** The reframe preparation runs before the films are made. */
  prepping: boolean;
  showNle: boolean;
  /** Which film of how many is being made, and whether the back end has reported on it yet. */
  film: { index: number; count: number; reported: boolean };
  startedAt: number;
  /** The last estimate of the seconds left and when it was made. */
  eta: { secs: number; at: number } | null;
  finished: ExportFinished | null;
}

export const FILM_FILTER: DialogFilter = { name: "视频", extensions: ["mp4"] };
const NLE_FILTERS: Record<"fcpxml" | "edl", DialogFilter> = {
  fcpxml: { name: "FCPXML", extensions: ["fcpxml"] },
  edl: { name: "EDL", extensions: ["edl"] },
};

const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function createExportUnit(deps: ExportDeps) {
  let state: ExportState = {
    exporting: false,
    exportProg: null,
    prepping: false,
    showNle: false,
    film: { index: 0, count: 1, reported: false },
    startedAt: 0,
    eta: null,
    finished: null,
  };
  const listeners = listenerSet();
  const set = (patch: Partial<ExportState>) => {
    state = { ...state, ...patch };
    listeners.notify();
  };

  const build = async (clips: TimelineClip[], aspect: Aspect): Promise<ExportClip[]> => {
    if (aspect === "16:9") return clipsForAspect(clips, aspect);
    set({ prepping: true });
    try {
      return deps.buildClipsForAspect ? await deps.buildClipsForAspect(clips, aspect) : clipsForAspect(clips, aspect);
    } finally {
      set({ prepping: false });
    }
  };

  const failed = (e: unknown) => deps.showMessage(deps.t("editor.exportFailed", { e: deps.explain(errText(e)) }));

  /** Asks where to write; a failing dialog is reported like a failed export. */
  const ask = async (name: string, filter: DialogFilter): Promise<string | null> => {
    try {
      return await deps.pickSavePath(name, filter);
    } catch (e) {
      await failed(e);
      return null;
    }
  };

  const canStart = async (): Promise<ExportSource | null> => {
    if (!deps.desktop()) {
      await deps.showMessage(deps.t("common.desktopOnly"));
      return null;
    }
    if (state.exporting) return null;
    const src = deps.source();
    return src.clips.length > 0 ? src : null;
  };

  const begin = (count: number) =>
    set({ exporting: true, film: { index: 0, count, reported: false }, startedAt: deps.now(), eta: null, finished: null, exportProg: null });

  const handleExport = async () => {
    if (!(await canStart())) return;
    const out = await ask("tolvane_export.mp4", FILM_FILTER);
    if (!out) return;
    const src = deps.source();
    begin(1);
    try {
      const clips = await build(src.clips, src.aspect);
      set({ exportProg: { done: 0, total: clips.length, stage: "trim" } });
      const path = await deps.exportTimeline(filmRequest(src, out, clips));
      set({ finished: { text: deps.t("editor.exportDone", { path }), reveal: path } });
    } catch (e) {
      await failed(e);
    } finally {
      set({ exporting: false, prepping: false });
    }
  };

  const handleExportAllAspects = async () => {
    if (!(await canStart())) return;
    const out = await ask("tolvane_film.mp4", FILM_FILTER);
    if (!out) return;
    const src = deps.source();
    begin(ALL_ASPECTS.length);
    let first = "";
    try {
      for (const [index, aspect] of ALL_ASPECTS.entries()) {
        set({ film: { index, count: ALL_ASPECTS.length, reported: false }, exportProg: { done: index, total: ALL_ASPECTS.length, stage: "compose" } });
        const clips = await build(src.clips, aspect);
        const path = await deps.exportTimeline(aspectFilmRequest(src, aspect, aspectOutPath(out, aspect), clips));
        if (!first) first = path;
      }
      set({ finished: { text: deps.t("editor.reframe.batchDone", { n: ALL_ASPECTS.length, path: out }), reveal: first } });
    } catch (e) {
      await failed(e);
    } finally {
      set({ exporting: false, prepping: false });
    }
  };

  const handleExportNle = async (format: "fcpxml" | "edl") => {
    set({ showNle: false });
    const src = await canStart();
    if (!src) return;
    const out = await ask("tolvane_cut." + format, NLE_FILTERS[format]);
    if (!out) return;
    try {
      await deps.exportNle(nleRequest(deps.source(), out, format));
      set({ finished: { text: deps.t("editor.exportDone", { path: out }), reveal: out } });
    } catch (e) {
      await failed(e);
    }
  };

  /** One "export-progress" report: kept, and the time left estimated again. */
  const onProgress = (p: ExportProgress) => {
    if (!p || typeof p.done !== "number" || typeof p.total !== "number") return;
    const now = deps.now();
    const secs = state.exporting
      ? remainingSeconds((now - state.startedAt) / 1000, exportFraction(p, state.film.index, state.film.count))
      : null;
    set({ exportProg: p, eta: secs === null ? null : { secs, at: now }, film: { ...state.film, reported: state.exporting } });
  };

  return {
    getState: () => state,
    subscribe: listeners.subscribe,
    handleExport,
    handleExportAllAspects,
    handleExportNle,
    onProgress,
    setShowNle: (showNle: boolean) => set({ showNle }),
    dismiss: () => set({ finished: null }),
  };
}

export type ExportUnit = ReturnType<typeof createExportUnit>;

/** The seconds left shown `now`: the last estimate counted down, never below 0. */
export function secondsLeft(eta: { secs: number; at: number } | null, now: number): number | null {
  if (!eta) return null;
  return Math.max(0, Math.ceil(eta.secs - (now - eta.at) / 1000));
}
