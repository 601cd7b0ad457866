// Auto-reframe of the clips for a frame that is not 16:9: one entry per clip with its mode,
// nudge and the back end's crop, requests keyed by a signature so that the settings asked for
// last win whatever order the answers arrive in, the framing centre the monitor shows, and the
// export clips of one aspect.
import { reframeCenterAt, reframeForExport } from "../bridge/commands";
import type { ExportReframe, ReframeAnswer } from "../bridge/types";
import type { StageProgress } from "../bridge/events";
import type { Aspect, TimelineClip } from "./project";
import type { LaidClip } from "./timeline";
import { listenerSet } from "../store/listeners";

export type ReframeMode = "auto" | "lock";

export interface ReframeEntry {
  mode: ReframeMode;
  offset: number;
  crop: ExportReframe | null;
  source: string;
  tracked: number;
  computing: boolean;
  sig: string;
}

export interface ExportClip {
  path: string;
  start: number;
  end: number;
  reframe?: ExportReframe | null;
}

export interface ReframeState {
  reframes: Record<string, ReframeEntry>;
  reframeProg: StageProgress | null;
  prepping: boolean;
}

type ClipRange = Pick<TimelineClip, "path" | "srcStart" | "srcEnd">;

export function reframeSig(clip: ClipRange, aspect: string, mode: ReframeMode, offset: number): string {
  return [clip.path, clip.srcStart.toFixed(3), clip.srcEnd.toFixed(3), aspect, mode, offset.toFixed(2)].join("|");
}

export function reframeRequest(clip: ClipRange, aspect: string, mode: ReframeMode, offset: number) {
  return { path: clip.path, start: clip.srcStart, end: clip.srcEnd, aspect, mode, offset };
}

export const reframeActive = (aspect: string) => aspect !== "16:9";

/** The framing centre of a clip at the playhead, or null for the whole frame (or while the
 *  first answer is awaited). */
export function previewCenter(aspect: string, entry: ReframeEntry | undefined, clip: Pick<LaidClip, "start">, playhead: number) {
  if (!reframeActive(aspect)) return null;
  if (entry?.crop) return reframeCenterAt(entry.crop.keyframes, playhead - clip.start);
  if (entry?.computing) return null;
  return { cx: 0.5, cy: 0.5 };
}

export interface ReframeDeps {
  desktop: () => boolean;
  reframe: (req: Record<string, unknown>) => Promise<ReframeAnswer>;
  aspect: () => Aspect;
}

export function createReframeUnit(deps: ReframeDeps) {
  let state: ReframeState = { reframes: {}, reframeProg: null, prepping: false };
  const listeners = listenerSet();
  const emit = () => listeners.notify();
  const setEntry = (id: string, e: ReframeEntry) => {
    state = { ...state, reframes: { ...state.reframes, [id]: e } };
    emit();
  };
  const entry = (id: string): ReframeEntry | undefined => state.reframes[id];

  const computeReframe = async (clip: TimelineClip, mode: ReframeMode, offset: number) => {
    const aspect = deps.aspect();
    if (!deps.desktop() || !reframeActive(aspect)) return;
    const sig = reframeSig(clip, aspect, mode, offset);
    const prev = entry(clip.id);
    if (prev && prev.sig === sig && (prev.computing || prev.source)) return;
    setEntry(clip.id, {
      mode, offset, crop: prev?.crop ?? null, source: prev?.source || "auto", tracked: prev?.tracked ?? 0, computing: true, sig,
    });
    try {
      const answer = await deps.reframe(reframeRequest(clip, aspect, mode, offset));
      if (entry(clip.id)?.sig !== sig) return;
      setEntry(clip.id, {
        mode, offset, crop: reframeForExport(answer), source: String(answer?.source ?? "auto"),
        tracked: Number(answer?.tracked) || 0, computing: false, sig,
      });
    } catch {
      const cur = entry(clip.id);
      if (cur?.sig === sig) setEntry(clip.id, { ...cur, computing: false });
    }
  };

  /** Asks for the selected clip and the clip under the playhead (once when they are one). */
  const refresh = (clips: TimelineClip[]) => {
    const seen = new Set<string>();
    for (const c of clips) {
      if (seen.has(c.id)) continue;
      seen.add(c.id);
      const e = entry(c.id);
      void computeReframe(c, e?.mode ?? "auto", e?.offset ?? 0);
    }
  };

  const setMode = (clip: TimelineClip, mode: ReframeMode) => void computeReframe(clip, mode, entry(clip.id)?.offset ?? 0);

  const setOffset = (clip: TimelineClip, offset: number) => {
    const e = entry(clip.id);
    setEntry(clip.id, e ? { ...e, offset } : { mode: "auto", offset, crop: null, source: "auto", tracked: 0, computing: false, sig: "" });
    void computeReframe(clip, entry(clip.id)!.mode, offset);
  };

  /** The export clips of one aspect; missing crops are asked for one after the other and not
   *  kept in the entries. */
  const buildClipsForAspect = async (clips: TimelineClip[], aspect: string): Promise<ExportClip[]> => {
    const out: ExportClip[] = [];
    for (const c of clips) {
      if (!reframeActive(aspect)) {
        out.push({ path: c.path, start: c.srcStart, end: c.srcEnd });
        continue;
      }
      const e = entry(c.id);
      const mode = e?.mode ?? "auto";
      const offset = e?.offset ?? 0;
      let crop: ExportReframe | null;
      if (e && e.sig === reframeSig(c, aspect, mode, offset) && !e.computing) crop = e.crop;
      else {
        try {
          crop = reframeForExport(await deps.reframe(reframeRequest(c, aspect, mode, offset)));
        } catch {
          crop = null;
        }
      }
      out.push({ path: c.path, start: c.srcStart, end: c.srcEnd, reframe: crop });
    }
    return out;
  };

  return {
    getState: () => state,
    subscribe: listeners.subscribe,
    entry,
    computeReframe,
    refresh,
    setMode,
    setOffset,
    buildClipsForAspect,
    /** A "reframe-progress" report; stage "done" clears it. */
    progress: (p: StageProgress | null) => {
      state = { ...state, reframeProg: p && p.stage !== "done" ? p : null };
      emit();
    },
    setPrepping: (prepping: boolean) => {
      state = { ...state, prepping };
      emit();
    },
    /** Forgets every entry (a project was applied). */
    clear: () => {
      state = { ...state, reframes: {} };
      emit();
    },
  };
}

export type ReframeUnit = ReturnType<typeof createReframeUnit>;
