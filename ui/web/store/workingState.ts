// The editor's working state, kept in the page's session storage as the edit happens: the
// page process can end under the window (a graphics driver's crash, the memory limit), and the
// page the program then loads again comes back on the screen it was on, with the same cut, the
// same project and the same unsaved mark. Session storage outlives the page process but not
// the program, so a new start still opens as before.
import { readProject } from "../editor/project";
import type { AppState } from "./appStore";

export const WORKING_KEY = "tolvane.working";

interface Kept {
  screen?: AppState["screen"];
  project?: AppState["currentProject"];
  /** The live project record of the editor. */
  draft?: unknown;
  /** The saved form the draft is compared with; absent when the draft is the saved form. */
  baseline?: string | null;
}

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;

export type WorkingState = ReturnType<typeof createWorkingState>;

function readKept(storage: Storage | null): Kept {
  try {
    const v = JSON.parse(storage?.getItem(WORKING_KEY) ?? "null");
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Kept) : {};
  } catch {
    return {};
  }
}

export function createWorkingState(storage: Storage | null) {
  let kept = readKept(storage);
  // The kept draft as read at the start and its baseline, handed to the editor once when it
  // applies that very draft.
  let restoredDraft: unknown = kept.draft ?? null;
  const restoredBaseline = typeof kept.baseline === "string" ? kept.baseline : null;

  const write = (patch: Kept) => {
    kept = { ...kept, ...patch };
    try {
      storage?.setItem(WORKING_KEY, JSON.stringify(kept));
    } catch {
      // storage full or refused: the edit goes on, only a reload would lose it
    }
  };

  return {
    /** The store's starting fields from a kept state (empty when nothing was kept). */
    restored(): Partial<AppState> {
      const out: Partial<AppState> = {};
      if (kept.screen === "editor" || kept.screen === "library") out.screen = kept.screen;
      const p = kept.project;
      if (p && typeof p === "object" && typeof p.name === "string" && (p.id === null || typeof p.id === "string")) {
        out.currentProject = { id: p.id, name: p.name };
      }
      if (kept.draft && typeof kept.draft === "object") {
        const d = readProject(kept.draft);
        out.editorDraft = restoredDraft;
        out.bin = d.bin;
        out.scenes = d.scenes;
        out.projectDirty = typeof kept.baseline === "string";
      }
      return out;
    },
    /** Keeps the editor's live project; `baseline` is the saved form it is compared with. */
    keepDraft(draft: unknown, baseline: string | null, draftText: string) {
      write({ draft, baseline: baseline === draftText ? null : baseline });
    },
    /** The saved form of the draft kept before the reload, once, when the editor applies that
     *  draft: null when the draft was saved as it is, or when `draft` is another one. */
    takeBaseline(draft: unknown): string | null {
      if (draft === null || draft !== restoredDraft) return null;
      restoredDraft = null;
      return restoredBaseline;
    },
    /** Follows the screen and the current project of the store. */
    follow(store: { getState(): AppState; subscribe(fn: () => void): () => void }) {
      let screen = store.getState().screen;
      let project = store.getState().currentProject;
      return store.subscribe(() => {
        const s = store.getState();
        if (s.screen === screen && s.currentProject === project) return;
        screen = s.screen;
        project = s.currentProject;
        write({ screen, project });
      });
    },
  };
}

/** The page's session storage, or null where there is none (tests, a refused storage). */
export function sessionStore(): Storage | null {
  try {
    return typeof window !== "undefined" && window.sessionStorage ? window.sessionStorage : null;
  } catch {
    return null;
  }
}
