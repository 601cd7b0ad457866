// Erasing a fixed logo or watermark from one clip: the box drawn over its picture, the request
// to the back end, its progress and the clip's new source.
import type { StageProgress } from "../bridge/events";
import type { TimelineClip } from "./project";
import { clipDur, round2, type LaidClip } from "./timeline";
import { listenerSet } from "../store/listeners";

export interface EraseRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** A box narrower or lower than this is no box. */
export const MIN_BOX = 0.01;

export interface EraseState {
  eraseMode: boolean;
  eraseRect: EraseRect | null;
  eraseReplace: boolean;
  erasing: boolean;
  eraseProg: StageProgress | null;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

/** The box spanned by the pressed point and the pointer (either direction), as fractions. */
export function rectFromDrag(a: { x: number; y: number }, b: { x: number; y: number }): EraseRect {
  const x0 = clamp01(a.x);
  const y0 = clamp01(a.y);
  const x1 = clamp01(b.x);
  const y1 = clamp01(b.y);
  return { x: Math.min(x0, x1), y: Math.min(y0, y1), w: Math.abs(x1 - x0), h: Math.abs(y1 - y0) };
}

export const canRun = (r: EraseRect | null) => !!r && r.w > MIN_BOX;
export const boxOk = (r: EraseRect | null) => !!r && r.w >= MIN_BOX && r.h >= MIN_BOX;

/** The proposed file name: the clip's label without its last extension, then "_clean.mp4". */
export function eraseDefaultName(label: string): string {
  const name = label || "clip";
  const dot = name.lastIndexOf(".");
  return (dot > 0 ? name.slice(0, dot) : name) + "_clean.mp4";
}

export function eraseRequest(clip: Pick<TimelineClip, "path" | "srcStart" | "srcEnd">, out: string, r: EraseRect) {
  return { path: clip.path, start: clip.srcStart, end: clip.srcEnd, out, mask: { kind: "rect", x: r.x, y: r.y, w: r.w, h: r.h } };
}

export function eraseStageLabel(t: (key: string, v?: Record<string, string | number>) => string, p: StageProgress | null): string {
  switch (p?.stage) {
    case "extract":
      return t("editor.erase.extract");
    case "inpaint":
      return t("editor.erase.inpaint", { i: p.done, n: p.total });
    case "encode":
      return t("editor.erase.encode");
    default:
      return t("editor.erase.running");
  }
}

/** The share of the bar: done over total, 5 % while the total is unknown. */
export const eraseFraction = (p: StageProgress) => (p.total > 0 ? Math.min(1, Math.max(0, p.done / p.total)) : 0.05);

/** The clips with one clip's source replaced by the erased file, which holds just the range
 *  that was sent (`length` seconds from its start). */
export function replaceSource(clips: TimelineClip[], id: string, path: string, length: number): TimelineClip[] | null {
  if (!clips.some((c) => c.id === id)) return null;
  return clips.map((c) => (c.id === id ? { ...c, path, srcStart: 0, srcEnd: length } : c));
}

export interface EraseDeps {
  desktop: () => boolean;
  t: (key: string, v?: Record<string, string | number>) => string;
  message: (text: string) => Promise<void>;
  pickSave: (defaultName: string) => Promise<string | null>;
  erase: (req: Record<string, unknown>) => Promise<string>;
  /** The selected laid-out clip, or null. */
  selected: () => LaidClip | null;
  setPlayhead: (t: number) => void;
  clips: () => TimelineClip[];
  snapshot: () => void;
  setClips: (clips: TimelineClip[]) => void;
  explain: (e: unknown) => string;
}

export function createEraseUnit(deps: EraseDeps) {
  let state: EraseState = { eraseMode: false, eraseRect: null, eraseReplace: true, erasing: false, eraseProg: null };
  const listeners = listenerSet();
  const set = (patch: Partial<EraseState>) => {
    state = { ...state, ...patch };
    listeners.notify();
  };

  const enterErase = () => {
    const sel = deps.selected();
    if (!sel) return;
    deps.setPlayhead(round2(sel.start + 0.01));
    set({ eraseRect: null, eraseMode: true });
  };
  const exitErase = () => set({ eraseMode: false, eraseRect: null });

  const runErase = async () => {
    if (!deps.desktop()) {
      await deps.message(deps.t("common.desktopOnly"));
      return;
    }
    const sel = deps.selected();
    if (!sel || state.erasing) return;
    const rect = state.eraseRect;
    if (!rect || !boxOk(rect)) {
      await deps.message(deps.t("editor.erase.noBox"));
      return;
    }
    const out = await deps.pickSave(eraseDefaultName(sel.label));
    if (!out) return;
    const length = clipDur(sel);
    set({ erasing: true, eraseProg: { done: 0, total: 1, stage: "extract" } });
    try {
      const path = await deps.erase(eraseRequest(sel, out, rect));
      set({ erasing: false, eraseProg: null });
      if (state.eraseReplace) {
        const next = replaceSource(deps.clips(), sel.id, path, length);
        if (next) {
          deps.snapshot();
          deps.setClips(next);
        }
      }
      exitErase();
      await deps.message(deps.t("editor.erase.done", { path }));
    } catch (e) {
      set({ erasing: false, eraseProg: null });
      await deps.message(deps.t("editor.erase.failed", { e: deps.explain(e) }));
    }
  };

  return {
    getState: () => state,
    subscribe: listeners.subscribe,
    enterErase,
    exitErase,
    setEraseRect: (eraseRect: EraseRect | null) => set({ eraseRect }),
    setEraseReplace: (eraseReplace: boolean) => set({ eraseReplace }),
    runErase,
    /** An "erase-progress" report, taken while an erase runs. */
    progress: (p: StageProgress) => {
      if (state.erasing) set({ eraseProg: p });
    },
    /** Another clip (or none) was selected: the erase mode ends. */
    selectionChanged: () => {
      if (state.eraseMode || state.eraseRect) exitErase();
    },
  };
}

export type EraseUnit = ReturnType<typeof createEraseUnit>;
