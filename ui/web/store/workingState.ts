// The working state, kept as the work happens so that nothing is lost when the page or the
// program ends under it.
// - In the page's session storage: the screen, the library's filters and search, the editor's
//   cut, project and unsaved mark, and the beat grid of its music. The page process can end
//   under the window (a graphics driver's crash, the memory limit); the page the program then
//   loads again comes back where it was. Session storage outlives the page process but not the
//   program.
// - In the back end, for as long as the cut holds unsaved work: the cut, its project, its unsaved
//   mark and its beat grid. It outlives the program (a crash or a kill included): closing the
//   window asks about it, and the next start offers it back.
import type { AppState, ClassFilter, LastSearch } from "./appStore";
import { readBeatGrid, type BeatGrid } from "../editor/beatGrid";
import { readProject } from "../editor/project";

export const WORKING_KEY = "tolvane.working";
/** Set in session storage by the first page of a program run: a page that finds it was loaded
 *  again under the same run. */
export const RUN_KEY = "tolvane.run";
/** How long the back end's copy lags behind an edit at most (edits in between are coalesced). */
export const KEEP_DELAY_MS = 400;

/** The beat grid of a cut's music bed (the audio item at `path`), never saved with the project. */
export interface KeptBeat {
  path: string;
  beat: BeatGrid;
  phase: number;
}

interface LibraryView {
  folderFilter?: string | null;
  classFilter?: ClassFilter | null;
  kindFilter?: "clip" | "image" | null;
  placesOpen?: boolean;
  lastSearch?: LastSearch;
}

interface Kept {
  screen?: AppState["screen"];
  project?: AppState["currentProject"];
  /** The live project record of the editor. */
  draft?: unknown;
  /** The saved form the draft is compared with; absent when the draft is the saved form. */
  baseline?: string | null;
  beat?: KeptBeat | null;
  library?: LibraryView;
}

/** What the back end keeps of the unsaved work. */
export interface BackRecord {
  project: AppState["currentProject"];
  draft: unknown;
  baseline: string | null;
  beat: KeptBeat | null;
}

/** The back end's store of the unsaved work: a record keeps it, null drops it. */
export type WorkingBackend = (record: BackRecord | null) => Promise<void>;

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;

export type WorkingState = ReturnType<typeof createWorkingState>;

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

function readKept(storage: Storage | null): Kept {
  try {
    const v = JSON.parse(storage?.getItem(WORKING_KEY) ?? "null");
    return isObject(v) ? (v as Kept) : {};
  } catch {
    return {};
  }
}

function readCurrentProject(p: unknown): AppState["currentProject"] | null {
  return isObject(p) && typeof p.name === "string" && (p.id === null || typeof p.id === "string") ? { id: p.id, name: p.name } : null;
}

const CLASS_DIMS = ["smart", "tag", "color", "smartGroup", "tagGroup"];

function readLibraryView(v: unknown): Partial<AppState> {
  if (!isObject(v)) return {};
  const out: Partial<AppState> = {};
  if (v.folderFilter === null || typeof v.folderFilter === "string") out.folderFilter = v.folderFilter;
  const c = v.classFilter;
  if (c === null || (isObject(c) && CLASS_DIMS.includes(c.dim as string) && typeof c.key === "string")) out.classFilter = c as ClassFilter | null;
  if (v.kindFilter === null || v.kindFilter === "clip" || v.kindFilter === "image") out.kindFilter = v.kindFilter;
  if (typeof v.placesOpen === "boolean") out.placesOpen = v.placesOpen;
  const s = v.lastSearch;
  if (isObject(s) && s.kind === "query" && typeof s.text === "string") {
    out.lastSearch = { kind: "query", text: s.text };
    out.query = s.text;
  } else if (isObject(s) && s.kind === "person" && typeof s.id === "string" && typeof s.label === "string") {
    out.lastSearch = { kind: "person", id: s.id, label: s.label };
    out.query = s.label;
  }
  return out;
}

/** Whether a kept cut holds work that is not in a saved project: changes since it was saved or
 *  opened, or clips, audio or subtitles of a cut that was never saved. */
function unsavedWork(k: Pick<Kept, "draft" | "baseline" | "project">): boolean {
  if (!isObject(k.draft)) return false;
  if (typeof k.baseline === "string") return true;
  if ((k.project?.id ?? null) !== null) return false;
  return ["clips", "audios", "subtitles"].some((f) => Array.isArray((k.draft as Record<string, unknown>)[f]) && ((k.draft as Record<string, unknown[]>)[f]).length > 0);
}

export function createWorkingState(storage: Storage | null, backend: WorkingBackend | null = null, delayMs = KEEP_DELAY_MS) {
  let kept = readKept(storage);
  let fresh = true;
  try {
    fresh = storage?.getItem(RUN_KEY) === null || storage === null;
    storage?.setItem(RUN_KEY, "1");
  } catch {
    // a refused storage: every load counts as a new start
  }
  // The kept draft as read at the start and its baseline, handed to the editor once when it
  // applies that very draft.
  let restoredDraft: unknown = kept.draft ?? null;
  let restoredBaseline = typeof kept.baseline === "string" ? kept.baseline : null;

  // The back end's copy follows once the start-up has decided about an earlier run's work;
  // until then it stays as that run left it.
  let active = false;
  let sent: BackRecord | null | undefined; // what the back end holds, as far as known
  let timer: ReturnType<typeof setTimeout> | null = null;
  let chain: Promise<void> = Promise.resolve();
  const backRecord = (): BackRecord | null =>
    unsavedWork(kept)
      ? { project: kept.project ?? { id: null, name: "" }, draft: kept.draft, baseline: typeof kept.baseline === "string" ? kept.baseline : null, beat: kept.beat ?? null }
      : null;
  const same = (a: BackRecord | null | undefined, b: BackRecord | null) =>
    a === b || (!!a && !!b && a.draft === b.draft && a.baseline === b.baseline && a.project.id === b.project.id && a.project.name === b.project.name && a.beat === b.beat);
  /** Hands the latest record over after any that is on its way. */
  const push = () => {
    chain = chain.then(async () => {
      if (!active || !backend) return;
      const rec = backRecord();
      if (same(sent, rec)) return;
      sent = rec;
      try {
        await backend(rec);
      } catch {
        sent = undefined; // unknown: the next change sends it again
      }
    });
    return chain;
  };
  const schedule = () => {
    if (!active || !backend || timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      void push();
    }, delayMs);
  };

  const write = (patch: Kept) => {
    kept = { ...kept, ...patch };
    try {
      storage?.setItem(WORKING_KEY, JSON.stringify(kept));
    } catch {
      // storage full or refused: the edit goes on, only a reload would lose it
    }
    // Work that became saved is dropped at once: a program ended just after a save must not
    // offer the saved cut back.
    if (sent && !unsavedWork(kept)) void push();
    else schedule();
  };

  const restored = (): Partial<AppState> => {
    const out: Partial<AppState> = readLibraryView(kept.library);
    if (kept.screen === "editor" || kept.screen === "library") out.screen = kept.screen;
    const p = readCurrentProject(kept.project);
    if (p) out.currentProject = p;
    if (kept.draft && typeof kept.draft === "object") {
      const d = readProject(kept.draft);
      out.editorDraft = restoredDraft;
      out.bin = d.bin;
      out.scenes = d.scenes;
      out.projectDirty = typeof kept.baseline === "string";
    }
    return out;
  };

  return {
    /** True when this page is the first of a program run (not one loaded again). */
    fresh,
    /** The store's starting fields from a kept state (empty when nothing was kept). */
    restored,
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
    /** Keeps the beat grid of the cut's music bed (null: none). */
    keepBeat(beat: KeptBeat | null) {
      write({ beat });
    },
    /** The kept beat grid, when it is a readable one. */
    keptBeat(): KeptBeat | null {
      const b = kept.beat;
      if (!isObject(b) || typeof b.path !== "string" || typeof b.phase !== "number") return null;
      const grid = readBeatGrid(b.beat);
      return grid ? { path: b.path, beat: grid, phase: b.phase } : null;
    },
    /** Follows the screen, the current project and the library's view of the store. */
    follow(store: { getState(): AppState; subscribe(fn: () => void): () => void }) {
      let last = store.getState();
      const changed = (s: AppState, keys: (keyof AppState)[]) => keys.some((k) => s[k] !== last[k]);
      return store.subscribe(() => {
        const s = store.getState();
        const patch: Kept = {};
        if (changed(s, ["screen"])) patch.screen = s.screen;
        if (changed(s, ["currentProject"])) patch.project = s.currentProject;
        if (changed(s, ["folderFilter", "classFilter", "kindFilter", "placesOpen", "lastSearch"])) {
          patch.library = { folderFilter: s.folderFilter, classFilter: s.classFilter, kindFilter: s.kindFilter, placesOpen: s.placesOpen, lastSearch: s.lastSearch };
        }
        last = s;
        if (Object.keys(patch).length > 0) write(patch);
      });
    },
    /** Whether the cut holds unsaved work right now. */
    unsaved: () => unsavedWork(kept),
    /** The name of an earlier run's unsaved cut found in the back end, or null when `record`
     *  holds none. */
    offerName(record: unknown): string | null {
      if (!isObject(record) || !unsavedWork({ draft: record.draft, baseline: record.baseline as string | null, project: readCurrentProject(record.project) ?? undefined })) return null;
      return readCurrentProject(record.project)?.name ?? "";
    },
    /** Takes an earlier run's unsaved cut as the one kept now; the store's fields that show it. */
    adopt(record: Record<string, unknown>): Partial<AppState> {
      const baseline = typeof record.baseline === "string" ? record.baseline : null;
      write({ draft: record.draft, baseline, project: readCurrentProject(record.project) ?? { id: null, name: "" }, beat: (record.beat as KeptBeat | null) ?? null });
      restoredDraft = record.draft;
      restoredBaseline = baseline;
      return restored();
    },
    /** From now on the back end's copy follows the work. */
    activate() {
      active = true;
      void push();
    },
    /** Resolves once the back end holds the latest work (or holds none when there is none). */
    flush(): Promise<void> {
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
      }
      return push();
    },
    /** Drops the back end's copy for good (the user chose to lose the work). */
    discard(): Promise<void> {
      active = false;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      chain = chain.then(async () => {
        if (backend) await backend(null).catch(() => {});
        sent = null;
      });
      return chain;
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
