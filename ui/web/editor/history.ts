// Undo and redo of the cut: snapshots of the clips, the bin and the scenes, the undo side
// bounded. Subtitles, audio items and project settings are edited outside it.
import type { Shot } from "../bridge/types";
import type { Scene, TimelineClip } from "./project";

export interface CutState {
  clips: TimelineClip[];
  bin: Shot[];
  scenes: Scene[];
}

export const HISTORY_LIMIT = 50;

// The editing operations replace lists instead of changing them, so a snapshot can hold the
// lists themselves.
const copy = (s: CutState): CutState => ({ clips: s.clips, bin: s.bin, scenes: s.scenes });

export function createHistory(limit = HISTORY_LIMIT) {
  let undo: CutState[] = [];
  let redo: CutState[] = [];
  return {
    snapshot(cur: CutState) {
      undo.push(copy(cur));
      if (undo.length > limit) undo = undo.slice(undo.length - limit);
      redo = [];
    },
    /** The state to restore, or null when there is nothing to undo. */
    undo(cur: CutState): CutState | null {
      const s = undo.pop();
      if (!s) return null;
      redo.push(copy(cur));
      return s;
    },
    redo(cur: CutState): CutState | null {
      const s = redo.pop();
      if (!s) return null;
      undo.push(copy(cur));
      return s;
    },
    clear() {
      undo = [];
      redo = [];
    },
    canUndo: () => undo.length > 0,
    canRedo: () => redo.length > 0,
  };
}

export type History = ReturnType<typeof createHistory>;
