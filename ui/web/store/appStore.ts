// The interface's one store: shared state, the library actions and the search flow. Kept free
// of React so that its logic runs in tests; StoreProvider binds it to the screens.
import { isDesktop, logFrontend, showMessage, subscribe } from "../bridge/bridge";
import * as cmd from "../bridge/commands";
import type {
  Bucket,
  Classification,
  LibraryCounts,
  LibraryItem,
  PlaceEntry,
  Settings,
  Shot,
} from "../bridge/types";
import { classPaths, classQuery, TAG_GROUPS } from "../library/libraryLogic";
import type { PreviewRecord } from "../theme/format";
import { systemLanguage, translate } from "../text/translate";
import type { Scene } from "../editor/project";
import { createRoughCut } from "./roughCut";
import { isUnder, mergeSearchHits, MIN_QUERY, PHRASE_TOP_K, rescaleTextHits, TEXT_TOP_K } from "./searchLogic";
import { listenerSet } from "./listeners";
import type { WorkingState } from "./workingState";

export interface ClassFilter {
  dim: "smart" | "tag" | "color" | "smartGroup" | "tagGroup";
  key: string;
}

export interface AppState {
  screen: "library" | "editor";
  sources: string[];
  items: LibraryItem[];
  indexed: LibraryCounts | null;
  missingPaths: Set<string>;
  /** Media files of the editor's project that are gone from disk. */
  missingMedia: Set<string>;
  offlineSources: Set<string>;
  titles: Record<string, string>;
  folderFilter: string | null;
  smartFolders: Bucket[];
  smartTags: Bucket[];
  colorBuckets: Bucket[];
  /** Distinct files of each tag group present (tags overlap), by group name. */
  tagGroupTotals: Record<string, number>;
  classFilter: ClassFilter | null;
  /** The paths `classFilter` keeps, null without a filter; empty while they are asked for. */
  classSet: Set<string> | null;
  kindFilter: "clip" | "image" | null;
  placesOpen: boolean;
  places: PlaceEntry[];
  query: string;
  /** The search the results came from, run again when the folder filter changes. */
  lastSearch: LastSearch;
  searching: boolean;
  searchResults: Shot[];
  searchError: string | null;
  scriptOpen: boolean;
  assembling: boolean;
  /** How many scene lines have been searched during an assembly, or null. */
  assemblyProgress: { done: number; total: number } | null;
  scenes: Scene[];
  bin: Shot[];
  currentProject: { id: string | null; name: string };
  projectDirty: boolean;
  editorDraft: unknown;
  /** Counts the new cuts begun by the rough-cut actions; an open editor starts afresh on each. */
  newCuts: number;
  /** A new cut is to replace one with unsaved work: the editor asks about that work, then
   *  runs `start` unless the user keeps the cut. */
  replaceAsk: { start: () => void | Promise<void> } | null;
  pendingOpen: string | null;
  voiceId: string;
  ttsLang: string;
  generatingNarration: boolean;
  indexing: boolean;
  indexProgress: { done: number; total: number; file: string } | null;
  scanning: boolean;
  scanProgress: { done: number; total: number } | null;
  settings: Settings | null;
  showSettings: boolean;
  /** The model whose card the settings window opens at, or null for the top. */
  settingsFocus: string | null;
  lang: string;
  preview: PreviewRecord | null;
  /** The window is being closed with unsaved work: the editor asks whether to save it. */
  closeAsk: boolean;
  /** An earlier run's unsaved cut, offered back at the start. */
  keptOffer: { name: string } | null;
}

export type LastSearch = { kind: "query"; text: string } | { kind: "person"; id: string; label: string } | null;

export function initialState(): AppState {
  return {
    screen: "library",
    sources: [],
    items: [],
    indexed: null,
    missingPaths: new Set(),
    missingMedia: new Set(),
    offlineSources: new Set(),
    titles: {},
    folderFilter: null,
    smartFolders: [],
    smartTags: [],
    colorBuckets: [],
    tagGroupTotals: {},
    classFilter: null,
    classSet: null,
    kindFilter: null,
    placesOpen: false,
    places: [],
    query: "",
    lastSearch: null,
    searching: false,
    searchResults: [],
    searchError: null,
    scriptOpen: false,
    assembling: false,
    assemblyProgress: null,
    scenes: [],
    bin: [],
    currentProject: { id: null, name: "" },
    projectDirty: false,
    editorDraft: null,
    newCuts: 0,
    replaceAsk: null,
    pendingOpen: null,
    voiceId: "aria",
    ttsLang: "en",
    generatingNarration: false,
    indexing: false,
    indexProgress: null,
    scanning: false,
    scanProgress: null,
    settings: null,
    showSettings: false,
    settingsFocus: null,
    lang: systemLanguage(),
    preview: null,
    closeAsk: false,
    keptOffer: null,
  };
}

const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export type AppStore = ReturnType<typeof createAppStore>;

export function createAppStore(init: Partial<AppState> = {}, working: WorkingState | null = null) {
  let state: AppState = { ...initialState(), ...init };
  const listeners = listenerSet();
  const get = () => state;
  const set = (patch: Partial<AppState>) => {
    state = { ...state, ...patch };
    listeners.notify();
  };

  // ---- library ---------------------------------------------------------------------------

  const resyncing = new Set<string>();
  const resyncAgain = new Set<string>();
  let resumed = false;
  // Folders this window has already started to scan or index: a pending import of one of them
  // is this window's own work (an import made just after launch), not one to resume.
  const startedHere = new Set<string>();

  const appendByPath = (existing: LibraryItem[], found: LibraryItem[]) => {
    const have = new Set(existing.map((i) => i.path));
    return existing.concat(found.filter((i) => !have.has(i.path)));
  };
  const saveSessionQuiet = (sources: string[], items: LibraryItem[]) =>
    cmd.saveSession(sources, items).catch(() => {});

  const refreshClassification = async () => {
    if (!isDesktop()) return;
    try {
      setClassification(await cmd.classify());
    } catch (e) {
      console.error("classify failed", e);
    }
  };

  // The classification arrives as counts; the paths of the entries the grid is filtered by and
  // the distinct counts of the tag groups are asked for when needed. A later request wins.
  let classSetRequest = 0;
  let classSetFilter: ClassFilter | null = null;
  const loadClassSet = async () => {
    const f = state.classFilter;
    const request = ++classSetRequest;
    if (!f) {
      classSetFilter = null;
      set({ classSet: null });
      return;
    }
    const q = classQuery(f);
    const list = q.dim === "folders" ? state.smartFolders : q.dim === "tags" ? state.smartTags : state.colorBuckets;
    if (!isDesktop() || list.every((b) => b.paths)) {
      classSetFilter = f;
      set({ classSet: classPaths(f, state) });
      return;
    }
    // A new filter shows nothing until its paths come; a refresh keeps the shown ones meanwhile.
    if (classSetFilter !== f) set({ classSet: new Set() });
    classSetFilter = f;
    try {
      const page = await cmd.classifyPaths(q.dim, q.keys);
      if (request === classSetRequest) set({ classSet: new Set(page.paths ?? []) });
    } catch (e) {
      console.error("classify failed", e);
    }
  };

  let totalsRequest = 0;
  const loadTagGroupTotals = async (tags: readonly Bucket[]) => {
    const request = ++totalsRequest;
    const present = new Set(tags.map((b) => b.key));
    const groups = TAG_GROUPS.filter((g) => g.leaves.some((l) => present.has(l)));
    if (!isDesktop() || groups.length === 0 || tags.every((b) => b.paths)) return;
    try {
      const pages = await Promise.all(groups.map((g) => cmd.classifyPaths("tags", g.leaves, 0, 0)));
      const totals: Record<string, number> = {};
      groups.forEach((g, i) => (totals[g.group] = pages[i].total ?? 0));
      if (request === totalsRequest) set({ tagGroupTotals: totals });
    } catch (e) {
      console.error("classify failed", e);
    }
  };

  const setClassification = (c: Classification) => {
    set({ smartFolders: c.folders ?? [], smartTags: c.tags ?? [], colorBuckets: c.colors ?? [], tagGroupTotals: {} });
    void loadTagGroupTotals(state.smartTags);
    if (state.classFilter) void loadClassSet();
  };

  const setClassFilter = (f: ClassFilter | null) => {
    set({ classFilter: f });
    void loadClassSet();
  };
  if (state.classFilter) void loadClassSet();

  const refreshLibraryStatus = async (sources = state.sources, items = state.items) => {
    if (!isDesktop()) return;
    try {
      const paths = items.map((i) => i.path).filter((p) => !!p);
      const st = await cmd.libraryStatus(sources, paths);
      set({ missingPaths: new Set(st.missing_paths ?? []), offlineSources: new Set(st.offline_sources ?? []) });
    } catch (e) {
      console.error("library status failed", e);
    }
  };

  const refreshCovers = async () => {
    if (!isDesktop()) return;
    try {
      const covers = await cmd.bestCovers();
      if (!covers || covers.length === 0) return;
      const byPath = new Map(covers.map((c) => [c.path, c.thumb]));
      let changed = false;
      const items = state.items.map((i) => {
        const thumb = byPath.get(i.path);
        if (thumb === undefined || thumb === i.thumb) return i;
        changed = true;
        return { ...i, thumb };
      });
      if (changed) set({ items });
    } catch (e) {
      console.error("covers failed", e);
    }
  };

  const buildIndexNow = async (folder?: string | null, quiet = false) => {
    const folders = folder ? [folder] : state.sources.slice();
    if (folders.length === 0) return;
    folders.forEach((f) => startedHere.add(f));
    set({ indexing: true });
    let current = "";
    try {
      let last: LibraryCounts | null = null;
      for (const f of folders) {
        current = f;
        last = await cmd.indexSource(f);
      }
      if (last) set({ indexed: last });
      void refreshClassification();
      void refreshCovers();
      void refreshLibraryStatus();
    } catch (e) {
      console.error(e);
      if (quiet) logFrontend("error", "index failed for " + current + ": " + errText(e));
      else await showMessage(errText(e));
    } finally {
      set({ indexing: false });
    }
  };

  const importFolder = async () => {
    if (!isDesktop()) return;
    const folder = await cmd.pickFolder();
    if (!folder) return;
    startedHere.add(folder);
    const { items: startItems, sources: startSources } = state;
    const added = !startSources.includes(folder);
    const withFolder = added ? startSources.concat(folder) : startSources;
    set({ scanning: true, scanProgress: { done: 0, total: 0 } });
    // The folder is in the saved session before the long scan starts: a page that is lost in
    // between finds it again (and the back end's pending import resumes the work).
    if (added) {
      set({ sources: withFolder });
      await saveSessionQuiet(withFolder, startItems);
    }
    let found: LibraryItem[];
    let items: LibraryItem[];
    let sources: string[];
    try {
      found = await cmd.scanLibrary(folder);
      items = appendByPath(state.items, found);
      sources = state.sources.includes(folder) ? state.sources : state.sources.concat(folder);
      set({ items, sources });
      await saveSessionQuiet(sources, items);
      set({ scanning: false });
    } catch (e) {
      console.error(e);
      if (added) {
        // A folder that could not be read is not kept.
        const back = state.sources.filter((f) => f !== folder);
        set({ sources: back });
        await saveSessionQuiet(back, state.items);
      }
      set({ scanning: false });
      await showMessage(errText(e));
      return;
    }
    if (found.length > 0) await buildIndexNow(folder, false);
    else await showMessage(translate(state.lang, "library.importEmpty", { folder }));
    await refreshLibraryStatus(sources, items);
  };

  const syncSource = async (folder: string, quiet: boolean): Promise<void> => {
    if (!isDesktop()) return;
    if (resyncing.has(folder)) {
      resyncAgain.add(folder);
      return;
    }
    resyncing.add(folder);
    startedHere.add(folder);
    try {
      let items: LibraryItem[];
      let sources: string[];
      try {
        const found = await cmd.scanLibrary(folder);
        items = state.items.filter((i) => !(i.path && isUnder(i.path, folder))).concat(found);
        sources = state.sources.includes(folder) ? state.sources : state.sources.concat(folder);
        set({ items, sources });
        await saveSessionQuiet(sources, items);
      } catch (e) {
        console.error("auto-sync failed", e);
        logFrontend("error", "auto-sync failed for " + folder + ": " + errText(e));
        return;
      }
      await buildIndexNow(folder, quiet);
      await refreshLibraryStatus(sources, items);
    } finally {
      resyncing.delete(folder);
      if (resyncAgain.delete(folder)) void syncSource(folder, false);
    }
  };

  const resumeImports = async (folders: string[], items: LibraryItem[]) => {
    if (!isDesktop() || resumed) return;
    resumed = true;
    void items; // the store's lists are already these; syncSource reads the latest ones
    let pending: { root: string; stage: string }[] = [];
    try {
      pending = (await cmd.pendingImports()) ?? [];
    } catch {
      pending = [];
    }
    for (const p of pending) {
      if (startedHere.has(p.root)) continue;
      if (p.stage === "scan") {
        set({ scanning: true, scanProgress: { done: 0, total: 0 } });
        try {
          await syncSource(p.root, true);
        } finally {
          set({ scanning: false });
        }
      } else if (p.stage === "index" && folders.includes(p.root)) {
        await buildIndexNow(p.root, true);
      }
    }
  };

  const applyRemoval = (paths: string[], counts: LibraryCounts | null | undefined) => {
    const gone = new Set(paths);
    const items = state.items.filter((i) => !gone.has(i.path));
    const missingPaths = new Set(Array.from(state.missingPaths).filter((p) => !gone.has(p)));
    set({ items, missingPaths, indexed: counts && counts.frames !== 0 ? counts : null });
    void saveSessionQuiet(state.sources, items);
  };

  const removeItems = async (paths: string[], exclude = false) => {
    if (!isDesktop() || paths.length === 0) return;
    try {
      const counts = await cmd.removeItems(paths, exclude);
      applyRemoval(paths, counts);
    } catch (e) {
      console.error(e);
      await showMessage(errText(e));
    }
  };

  const trashItems = async (paths: string[]) => {
    if (!isDesktop() || paths.length === 0) return;
    try {
      const r = await cmd.trashItems(paths);
      const failed = new Set(r.failed ?? []);
      applyRemoval(
        paths.filter((p) => !failed.has(p)),
        r.summary,
      );
      if (failed.size > 0) await showMessage(translate(state.lang, "files.trashFailed", { n: failed.size }));
    } catch (e) {
      console.error(e);
      await showMessage(errText(e));
    }
  };

  const removeSource = async (folder: string) => {
    if (!isDesktop()) return;
    const { sources: startSources, items: startItems, folderFilter } = state;
    try {
      const counts = await cmd.removeSource(folder);
      const sources = startSources.filter((s) => s !== folder);
      const items = startItems.filter((i) => !(i.path && isUnder(i.path, folder)));
      const patch: Partial<AppState> = { sources, items, indexed: counts && counts.frames !== 0 ? counts : null };
      set(patch);
      if (folderFilter !== null && isUnder(folderFilter, folder)) setFolderFilter(null);
      await saveSessionQuiet(sources, items);
      void refreshClassification();
      void refreshLibraryStatus(sources, items);
    } catch (e) {
      console.error(e);
      await showMessage(errText(e));
    }
  };

  const setTitle = async (path: string, title: string) => {
    const t = title.trim();
    const titles = { ...state.titles };
    if (t) titles[path] = t;
    else delete titles[path];
    set({ titles });
    if (!isDesktop()) return;
    try {
      await cmd.setItemTitle(path, t);
    } catch (e) {
      await showMessage(errText(e));
    }
  };

  // ---- search ----------------------------------------------------------------------------

  let seq = 0;

  const runSearch = async (text: string) => {
    const folder = state.folderFilter;
    const mine = ++seq;
    set({ query: text, lastSearch: { kind: "query", text } });
    const q = text.trim();
    if (q.length < MIN_QUERY) {
      set({ searching: false, searchResults: [], searchError: null });
      return;
    }
    set({ searching: true, searchError: null });
    try {
      if (!isDesktop()) {
        set({ searchResults: [], searching: false });
        return;
      }
      let phrases: string[] = [];
      try {
        const r = await cmd.expandQuery(q);
        phrases = Array.isArray(r) ? r.filter((p) => typeof p === "string" && p.trim() !== "") : [];
      } catch {
        phrases = [];
      }
      if (phrases.length === 0) phrases = [q];
      if (mine !== seq) return;
      let phraseError: string | null = null;
      const [phraseLists, textHits] = await Promise.all([
        Promise.all(
          phrases.map((p) =>
            cmd.search(p, PHRASE_TOP_K, folder).then(
              (r) => r ?? [],
              (e) => {
                phraseError = errText(e);
                return [] as Shot[];
              },
            ),
          ),
        ),
        cmd.searchText(q, TEXT_TOP_K, folder).then(
          (r) => r ?? [],
          () => [] as Shot[],
        ),
      ]);
      if (mine !== seq) return;
      const results = mergeSearchHits([...phraseLists, rescaleTextHits(phraseLists, textHits)]);
      set({ searchResults: results, searchError: results.length > 0 ? null : phraseError });
    } catch (e) {
      console.error("search failed", e);
      if (mine === seq) set({ searchResults: [], searchError: errText(e) });
    } finally {
      if (mine === seq) set({ searching: false });
    }
  };

  const showPerson = async (id: string, label: string) => {
    const mine = ++seq;
    const folder = state.folderFilter;
    set({ query: label, lastSearch: { kind: "person", id, label }, searchError: null, searching: true });
    try {
      const clips = (await cmd.personClips(id)) ?? [];
      if (mine === seq) set({ searchResults: folder ? clips.filter((c) => isUnder(c.path, folder)) : clips });
    } catch (e) {
      if (mine === seq) set({ searchResults: [], searchError: errText(e) });
    } finally {
      if (mine === seq) set({ searching: false });
    }
  };

  const clearSearch = () => {
    seq++;
    set({ query: "", lastSearch: null, searching: false, searchResults: [], searchError: null });
  };

  /** Runs the last search again (for another folder, or in a page loaded again). */
  const repeatSearch = () => {
    const last = state.lastSearch;
    if (!last) return;
    if (last.kind === "query") void runSearch(last.text);
    else void showPerson(last.id, last.label);
  };

  const setFolderFilter = (folder: string | null) => {
    if (folder === state.folderFilter) return;
    set({ folderFilter: folder });
    repeatSearch();
  };

  // ---- closing and the work of an earlier run ---------------------------------------------

  /** The window is being closed: with unsaved work the editor asks first, else it closes. */
  const requestClose = () => {
    if (state.keptOffer || !working?.unsaved()) {
      void cmd.closeWindow().catch(() => {});
      return;
    }
    set({ closeAsk: true, screen: "editor" });
  };

  let answerOffer: ((restore: boolean) => void) | null = null;
  /** Offers an earlier run's unsaved cut back; resolves once the user has answered. */
  const offerKept = (name: string, record: Record<string, unknown>) =>
    new Promise<void>((resolve) => {
      set({ keptOffer: { name } });
      answerOffer = (restore) => {
        answerOffer = null;
        set({ keptOffer: null });
        if (!working) return resolve();
        if (restore) set({ ...working.adopt(record), screen: "editor" });
        else void working.discard();
        working.activate();
        resolve();
      };
    });

  // ---- rough cut ------------------------------------------------------------------------

  /** Whether the cut holds work that is not in a saved project. */
  const cutUnsaved = () => (working ? working.unsaved() : state.projectDirty);
  const roughCut = createRoughCut(get, set, cutUnsaved);

  // ---- window-long listeners -------------------------------------------------------------

  const mount = () => {
    if (!isDesktop()) return () => {};
    const subs = [
      subscribe<{ done: number; total: number }>("scan-progress", (p) => set({ scanProgress: p })),
      subscribe<string>("source-changed", (folder) => {
        if (typeof folder === "string" && folder) void syncSource(folder, false);
      }),
    ];
    cmd.listItemTitles().then(
      (titles) => set({ titles: { ...(titles ?? {}), ...state.titles } }),
      () => {},
    );
    return () => subs.forEach((s) => s.then((remove) => remove()).catch(() => {}));
  };

  const setter =
    <K extends keyof AppState>(k: K) =>
    (v: AppState[K]) =>
      set({ [k]: v } as Partial<AppState>);

  const actions = {
    setScreen: setter("screen"),
    setSources: setter("sources"),
    setItems: setter("items"),
    setIndexed: setter("indexed"),
    setFolderFilter,
    setClassFilter,
    setKindFilter: setter("kindFilter"),
    setPlacesOpen: setter("placesOpen"),
    setPlaces: setter("places"),
    setScriptOpen: setter("scriptOpen"),
    setScenes: setter("scenes"),
    setMissingMedia: setter("missingMedia"),
    /** Replaces the editor's bin and scenes together (editing, undo and opening a project). */
    replaceCut: (cut: { bin?: Shot[]; scenes?: Scene[] }) => set(cut),
    /** The voice of a project or a choice of the user: also stored in the settings. */
    setVoice: roughCut.setVoiceId,
    setCurrentProject: setter("currentProject"),
    setProjectDirty: setter("projectDirty"),
    setEditorDraft: setter("editorDraft"),
    setReplaceAsk: setter("replaceAsk"),
    cutUnsaved,
    setPendingOpen: setter("pendingOpen"),
    setIndexing: setter("indexing"),
    setIndexProgress: setter("indexProgress"),
    setShowSettings: (show: boolean) => set(show ? { showSettings: true } : { showSettings: false, settingsFocus: null }),
    /** Opens the settings window at one model's card. */
    openSettingsAt: (model: string) => set({ showSettings: true, settingsFocus: model }),
    setLang: setter("lang"),
    setPreview: setter("preview"),
    setQuery: (q: string) => set({ query: q }),
    repeatSearch,
    requestClose,
    setCloseAsk: setter("closeAsk"),
    offerKept,
    /** The user's answer to the offer of an earlier run's cut. */
    answerKeptOffer: (restore: boolean) => answerOffer?.(restore),
    setClassification,
    importFolder,
    buildIndexNow,
    resumeImports,
    removeSource,
    removeItems,
    trashItems,
    refreshLibraryStatus,
    refreshCovers,
    setTitle,
    runSearch,
    showPerson,
    clearSearch,
    ...roughCut,
  };

  return {
    getState: get,
    subscribe: listeners.subscribe,
    mount,
    actions,
    /** Where the editor keeps its working state for a reload of the page, if anywhere. */
    working,
  };
}
