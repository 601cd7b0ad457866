// The cut editor's working state and operations, free of React: the project fields that live
// in the editor, the playhead, zoom, snapping and selection, the history, the unsaved check, the
// kept draft and the project commands. The bin, the scenes, the voice and the current project
// live in the application store; the editor screen binds this model to its components.
import { isDesktop, showMessage } from "../bridge/bridge";
import * as cmd from "../bridge/commands";
import type { Shot } from "../bridge/types";
import type { AppStore } from "../store/appStore";
import { translate } from "../text/translate";
import * as bg from "./beatGrid";
import { createHistory, type CutState } from "./history";
import {
  canonicalProject,
  defaultProject,
  readProject,
  type Aspect,
  type AudioItem,
  type EditorProject,
  type Resolution,
  type Scene,
  type SubtitleItem,
  type SubtitleStyle,
  type TimelineClip,
} from "./project";
import * as tl from "./timeline";
import { listenerSet } from "../store/listeners";

/** The editor's own part of the project, and what the editor shows of it. */
export interface EditorState
  extends Pick<EditorProject, "clips" | "aspect" | "resolution" | "audios" | "subtitles" | "subStyle" | "keepSourceAudio"> {
  playhead: number;
  playing: boolean;
  pps: number;
  snap: boolean;
  selected: string | null;
  selSubs: string[];
  selAudio: string | null;
  dragIdx: number | null;
  /** Beat times of the beat grid (what seeks and trims snap to); empty without a grid. */
  beats: number[];
  /** The beat grid of the music bed, from detection or tapped; never saved. */
  beat: bg.BeatGrid | null;
  analyzingBeats: boolean;
  gran: bg.Gran;
  /** Index into the beat times of the beat that counts as bar 1. */
  beatPhase: number;
  tapCount: number;
  tapBpm: number | null;
  nameDialog: { saveAs: boolean; name: string } | null;
  /** Another project is to replace a cut with unsaved work: opens once the user has answered. */
  switchAsk: { open: () => void | Promise<void> } | null;
  canUndo: boolean;
  canRedo: boolean;
}

export interface KeyInput {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  targetTag?: string;
  /** The focused element's role attribute, if any. */
  targetRole?: string;
  /** Something lies over the editor (a dialog, the preview): the keys are its own. */
  covered?: boolean;
  preventDefault(): void;
}

// Focused controls whose own keys stay theirs: Space presses a button, arrows move in a group.
const PRESSED_BY_SPACE = new Set(["BUTTON", "A", "SUMMARY"]);
const PRESSABLE_ROLES = new Set(["button", "link", "menuitem", "checkbox", "radio", "switch", "tab", "option"]);
const ARROW_ROLES = new Set(["slider", "radio", "tab", "menuitem", "option", "listbox", "menu", "tablist", "radiogroup"]);
/** Seconds an arrow key moves the playhead; with Shift the longer step. */
export const PLAYHEAD_STEP = 1;
export const PLAYHEAD_STEP_LONG = 5;

const initialEditorState = (): EditorState => {
  const d = defaultProject();
  return {
    clips: [],
    aspect: d.aspect,
    resolution: d.resolution,
    audios: [],
    subtitles: [],
    subStyle: d.subStyle,
    keepSourceAudio: true,
    playhead: 0,
    playing: false,
    pps: tl.PPS_DEFAULT,
    snap: true,
    selected: null,
    selSubs: [],
    selAudio: null,
    dragIdx: null,
    beats: [],
    beat: null,
    analyzingBeats: false,
    gran: "bar",
    beatPhase: 0,
    tapCount: 0,
    tapBpm: null,
    nameDialog: null,
    switchAsk: null,
    canUndo: false,
    canRedo: false,
  };
};

const noSelection: Pick<EditorState, "selected" | "selSubs" | "selAudio"> = { selected: null, selSubs: [], selAudio: null };

/** The saved form of each draft that an editor left with (the screen went to the library): the
 *  editor that opens on that very draft compares with it, so unsaved work stays marked. */
const leftBaselines = new WeakMap<object, string>();

export function createEditorModel(store: AppStore) {
  let state = initialEditorState();
  const listeners = listenerSet();
  const history = createHistory();
  let baseline: string | null = null;
  let draftApplied = false;
  // What was last handed to the kept working state.
  let keptText: string | null = null;
  let keptBaseline: string | null = null;
  let latest: EditorProject | null = null;
  let seenBin: unknown = null;
  let seenScenes: unknown = null;
  let tapTimes: number[] = [];
  // Bumped whenever the grid is replaced, so that a detection answering late is dropped.
  let beatSeq = 0;
  const applyHooks = new Set<() => void>();

  const app = () => store.getState();
  const scenes = () => app().scenes as Scene[];
  const t = (key: string, values?: Record<string, string | number>) => translate(app().lang, key, values);

  const serializeProject = (): EditorProject => ({
    clips: state.clips,
    bin: app().bin,
    scenes: scenes(),
    aspect: state.aspect,
    resolution: state.resolution,
    audios: state.audios,
    subtitles: state.subtitles,
    subStyle: state.subStyle,
    keepSourceAudio: state.keepSourceAudio,
    voiceId: app().voiceId,
  });

  /** Compares the live project with the baseline; the first check sets the baseline. */
  const checkDirty = () => {
    latest = serializeProject();
    const text = canonicalProject(latest);
    if (baseline === null) baseline = text;
    if (store.working && (text !== keptText || baseline !== keptBaseline)) {
      keptText = text;
      keptBaseline = baseline;
      store.working.keepDraft(latest, baseline, text);
    }
    const dirty = text !== baseline;
    if (dirty !== app().projectDirty) store.actions.setProjectDirty(dirty);
  };

  const emit = () => listeners.notify();

  const set = (patch: Partial<EditorState>) => {
    state = { ...state, ...patch };
    checkDirty();
    emit();
  };

  /** Writes the cut's three lists: the editor's clips first, then the store's bin and scenes in
   *  one change, so that the store's listeners see them consistent. */
  const setCut = (cut: Partial<CutState>, extra: Partial<EditorState> = {}) => {
    state = { ...state, ...(cut.clips ? { clips: cut.clips } : {}), ...extra };
    const patch: Record<string, unknown> = {};
    if (cut.bin && cut.bin !== app().bin) patch.bin = cut.bin;
    if (cut.scenes && cut.scenes !== app().scenes) patch.scenes = cut.scenes;
    seenBin = cut.bin ?? app().bin;
    seenScenes = cut.scenes ?? app().scenes;
    if (Object.keys(patch).length > 0) store.actions.replaceCut(patch as { bin?: Shot[]; scenes?: Scene[] });
    checkDirty();
    emit();
  };

  const cutNow = (): CutState => ({ clips: state.clips, bin: app().bin, scenes: scenes() });

  const snapshot = () => {
    history.snapshot(cutNow());
    state = { ...state, canUndo: history.canUndo(), canRedo: history.canRedo() };
  };

  /** Brings the clips in step with the bin and the scenes' narration (no history). */
  const sync = () => {
    seenBin = app().bin;
    seenScenes = app().scenes;
    const clips = tl.syncClips(state.clips, app().bin, scenes());
    const same = clips.length === state.clips.length && clips.every((c, i) => c === state.clips[i]);
    if (!same) set({ clips });
    else checkDirty();
  };

  // ---- project operations --------------------------------------------------------------

  const applyProject = (record: unknown) => {
    const p = readProject(record);
    state = {
      ...state,
      clips: p.clips,
      aspect: p.aspect,
      resolution: p.resolution,
      audios: p.audios,
      subtitles: p.subtitles,
      subStyle: p.subStyle,
      keepSourceAudio: p.keepSourceAudio,
      ...noSelection,
      playhead: 0,
      beats: [],
      beat: null,
      beatPhase: 0,
      analyzingBeats: false,
    };
    beatSeq++;
    keepBeat();
    applyHooks.forEach((fn) => fn());
    seenBin = p.bin;
    seenScenes = p.scenes;
    store.actions.replaceCut({ bin: p.bin, scenes: p.scenes });
    if (p.voiceId) store.actions.setVoice(p.voiceId);
    baseline = canonicalProject(serializeProject());
    checkDirty();
    emit();
  };

  const newProject = () => {
    applyProject(defaultProject());
    store.actions.setEditorDraft(null);
    store.actions.setCurrentProject({ id: null, name: "" });
  };

  /** Saves the project; false when the save failed (and was shown). */
  const doSave = async (id: string | null, name: string): Promise<boolean> => {
    const data = serializeProject();
    const clean = name.trim() || t("project.defaultName");
    try {
      const answer = await cmd.saveProject({ id, name: clean, data });
      store.actions.setCurrentProject({ id: answer.id, name: answer.name });
      store.actions.setEditorDraft(data);
      baseline = canonicalProject(data);
      // Edits made while the save was on its way stay unsaved.
      checkDirty();
      emit();
      return true;
    } catch (e) {
      await showMessage(t("project.saveFailed", { e: String(e) }));
      return false;
    }
  };

  // Waits for the save-name dialog when a save before closing needs a name.
  let nameWaiter: ((saved: boolean) => void) | null = null;
  const answerNameWaiter = (saved: boolean) => {
    const w = nameWaiter;
    nameWaiter = null;
    w?.(saved);
  };

  /** Saves before the cut is left (the window closes, another project opens), asking for a
   *  name first when the project has none; true once it is saved. */
  const saveBeforeClose = async (): Promise<boolean> => {
    const cur = app().currentProject;
    if (cur.id) return doSave(cur.id, cur.name);
    answerNameWaiter(false);
    const named = new Promise<boolean>((resolve) => (nameWaiter = resolve));
    set({ nameDialog: { saveAs: false, name: cur.name || t("project.defaultName") } });
    return named;
  };

  const handleSave = async (saveAs: boolean) => {
    if (!isDesktop()) {
      await showMessage(t("common.desktopOnly"));
      return;
    }
    const cur = app().currentProject;
    if (saveAs || !cur.id) {
      set({ nameDialog: { saveAs, name: cur.name || t("project.defaultName") } });
      return;
    }
    await doSave(cur.id, cur.name);
  };

  /** The save-name dialog's confirmation: Save as writes a new record. */
  const confirmName = async (name: string) => {
    const dlg = state.nameDialog;
    if (!dlg) return;
    set({ nameDialog: null });
    answerNameWaiter(await doSave(dlg.saveAs ? null : app().currentProject.id, name));
  };

  const cancelName = () => {
    set({ nameDialog: null });
    answerNameWaiter(false);
  };

  const handleOpen = async (id: string) => {
    if (!isDesktop()) return;
    try {
      const answer = await cmd.loadProject(id);
      if (!answer) return;
      applyProject(answer.data);
      store.actions.setEditorDraft(latest);
      store.actions.setCurrentProject({ id: answer.id, name: answer.name });
      store.actions.setScreen("editor");
    } catch (e) {
      await showMessage(t("project.openFailed", { e: String(e) }));
    }
  };

  /** Runs `open`, which puts another project in place of the cut: at once, or, when the cut
   *  holds unsaved work, once the user has chosen to save it first, to lose it, or to stay. */
  const replaceCut = async (open: () => void | Promise<void>) => {
    if (store.actions.cutUnsaved()) set({ switchAsk: { open } });
    else await open();
  };

  /** Takes over a new cut that the store's rough-cut actions hold back for unsaved work. */
  const takeReplaceAsk = () => {
    const ask = app().replaceAsk;
    if (!ask) return;
    store.actions.setReplaceAsk(null);
    void replaceCut(ask.start);
  };

  const answerSwitch = async (choice: "save" | "discard" | "cancel") => {
    const ask = state.switchAsk;
    if (!ask) return;
    set({ switchAsk: null });
    if (choice === "cancel") return;
    if (choice === "save" && !(await saveBeforeClose())) return;
    await ask.open();
  };

  /** Opens a project record handed over whole (a draft or a project file's data). */
  const openRecord = (data: EditorProject, id: string | null, name: string) => {
    applyProject(data);
    store.actions.setEditorDraft(latest);
    store.actions.setCurrentProject({ id, name });
    store.actions.setScreen("editor");
  };

  const handleDeleteProject = async (id: string) => {
    if (!isDesktop()) return;
    try {
      await cmd.deleteProject(id);
    } catch (e) {
      await showMessage(String(e));
      return;
    }
    if (app().currentProject.id === id) {
      store.actions.setEditorDraft(null);
      store.actions.setCurrentProject({ id: null, name: "" });
    }
  };

  // ---- editing operations ----------------------------------------------------------------

  const laidOut = () => tl.layout(state.clips);
  const spanNow = () => tl.span(laidOut().total, state.audios, state.subtitles);

  const seekTo = (x: number, clearSelection = false) => {
    const playhead = tl.seekTime(x, { pps: state.pps, span: spanNow(), snap: state.snap, laid: laidOut().laid, beats: state.beats });
    set(clearSelection ? { playhead, ...noSelection } : { playhead });
  };

  const split = () => {
    const next = tl.splitAt(state.clips, state.playhead);
    if (!next) return;
    snapshot();
    setCut({ clips: next });
  };

  const removeClip = (id: string) => {
    const r = tl.removeClip(state.clips, app().bin, id);
    if (!r) return;
    snapshot();
    setCut(r, state.selected === id ? { selected: null } : {});
  };

  const reorder = (to: number) => {
    const r = tl.reorder(state.clips, app().bin, state.dragIdx, to);
    if (!r) {
      set({ dragIdx: null });
      return;
    }
    snapshot();
    setCut(r, { dragIdx: null });
  };

  /** A trim drag of one clip edge: the first movement takes the snapshot. */
  const startTrim = (id: string, side: "l" | "r", x: number) => {
    const laid = laidOut().laid.find((c) => c.id === id);
    if (!laid) return { move: (_x: number) => {} };
    const press = { x, srcStart: laid.srcStart, srcEnd: laid.srcEnd, start: laid.start };
    let moved = false;
    return {
      move(px: number) {
        // A press that has not moved yet changes nothing and records nothing.
        if (!moved && px === press.x) return;
        if (!moved) {
          moved = true;
          snapshot();
        }
        setCut({ clips: tl.trimClip(state.clips, id, side, press, px, { pps: state.pps, snap: state.snap, beats: state.beats }) });
      },
    };
  };

  const restore = (s: CutState | null) => {
    if (!s) return;
    setCut(s, { ...noSelection, canUndo: history.canUndo(), canRedo: history.canRedo() });
  };
  const undo = () => restore(history.undo(cutNow()));
  const redo = () => restore(history.redo(cutNow()));

  // ---- beat grid -------------------------------------------------------------------------

  /** Keeps the grid with the working state, for a page that is loaded again. */
  const keepBeat = () => {
    const ref = state.audios.find((a) => a.beat);
    store.working?.keepBeat(state.beat && ref ? { path: ref.path, beat: state.beat, phase: state.beatPhase } : null);
  };

  const setBeat = (beat: bg.BeatGrid | null, beatPhase = 0) => {
    beatSeq++;
    set({ beat, beatPhase, beats: bg.beatTimes(beat), analyzingBeats: false });
    keepBeat();
  };

  const resetTap = () => {
    tapTimes = [];
    set({ tapCount: 0, tapBpm: null });
  };

  const analyzeBeats = async (path: string) => {
    if (!isDesktop()) return;
    const seq = ++beatSeq;
    set({ analyzingBeats: true });
    try {
      const beat = bg.readBeatGrid(await cmd.detectBeats(path));
      if (seq !== beatSeq) return;
      if (!beat) throw new Error("malformed beat grid");
      setBeat(beat, bg.firstDownbeatPhase(beat));
      resetTap();
    } catch (e) {
      if (seq !== beatSeq) return;
      console.error("beat detect failed", e);
      setBeat(null);
    }
  };

  const tap = (now = Date.now()) => {
    const s = bg.tap({ tapTimes, tapCount: state.tapCount, tapBpm: state.tapBpm }, now);
    tapTimes = s.tapTimes;
    set({ tapCount: s.tapCount, tapBpm: s.tapBpm });
  };

  const applyTap = () => {
    const beat = bg.tapGrid(state.tapBpm, spanNow());
    if (beat) setBeat(beat, 0);
  };

  const setAnchorAt = (t: number) => {
    const i = bg.nearestBeatIndex(state.beat, t);
    if (i !== null && i !== state.beatPhase) {
      set({ beatPhase: i });
      keepBeat();
    }
  };

  const beatMatch = () => {
    const clips = bg.beatMatch(state.clips, bg.gridTimes(state));
    if (!clips) return;
    snapshot();
    setCut({ clips });
  };

  const removeSubs = (ids: string[]) =>
    set({ subtitles: state.subtitles.filter((s) => !ids.includes(s.id)), selSubs: [] });
  const removeAudio = (id: string) => {
    const gone = state.audios.find((a) => a.id === id);
    set({ audios: state.audios.filter((a) => a.id !== id), selAudio: null });
    // Without its beat reference the grid has nothing to follow.
    if (gone?.beat) {
      setBeat(null);
      resetTap();
    }
  };

  const handleKey = (e: KeyInput) => {
    const tag = (e.targetTag ?? "").toUpperCase();
    if (e.covered || tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return;
    const role = (e.targetRole ?? "").toLowerCase();
    const mod = e.ctrlKey || e.metaKey;
    const k = e.key.toLowerCase();
    if (mod && k === "z") {
      e.preventDefault();
      if (e.shiftKey) redo();
      else undo();
    } else if (mod && k === "y") {
      e.preventDefault();
      redo();
    } else if (mod && k === "s") {
      e.preventDefault();
      void handleSave(false);
    } else if (!mod && k === "s") {
      e.preventDefault();
      split();
    } else if (e.code === "Space") {
      if (PRESSED_BY_SPACE.has(tag) || PRESSABLE_ROLES.has(role)) return;
      e.preventDefault();
      set({ playing: !state.playing });
    } else if (!mod && ["ArrowLeft", "ArrowRight", "Home", "End"].includes(e.key)) {
      if (ARROW_ROLES.has(role)) return;
      e.preventDefault();
      const end = tl.round2(laidOut().total);
      const step = (e.key === "ArrowLeft" ? -1 : 1) * (e.shiftKey ? PLAYHEAD_STEP_LONG : PLAYHEAD_STEP);
      const next = e.key === "Home" ? 0 : e.key === "End" ? end : Math.min(end, Math.max(0, state.playhead + step));
      set({ playhead: tl.round2(next) });
    } else if (e.key === "Delete" || e.key === "Backspace") {
      if (state.selected) removeClip(state.selected);
      else if (state.selSubs.length > 0) removeSubs(state.selSubs);
      else if (state.selAudio) removeAudio(state.selAudio);
      else return;
      e.preventDefault();
    }
  };

  // ---- opening and closing ---------------------------------------------------------------

  /** A new cut begun while the editor is open (a script assembled, shots sent from the
   *  library): the editor's own fields start from their defaults, as when it opens without a
   *  draft, and the history of the earlier cut is dropped. */
  const freshCut = () => {
    const d = defaultProject();
    state = {
      ...state,
      clips: [],
      aspect: d.aspect,
      resolution: d.resolution,
      audios: [],
      subtitles: [],
      subStyle: d.subStyle,
      keepSourceAudio: d.keepSourceAudio,
      ...noSelection,
      playhead: 0,
      beats: [],
      canUndo: false,
      canRedo: false,
    };
    history.clear();
    baseline = null;
    sync();
    emit();
  };

  /** Opens the editor: applies a kept draft once, brings the clips in step with the bin and
   *  follows later changes of the bin and the scenes; a new cut held back for unsaved work is
   *  asked about here. Returns the closing step, which keeps the project as the store's draft. */
  const open = () => {
    const draft = app().editorDraft;
    if (draft && !draftApplied) {
      draftApplied = true;
      const beat = store.working?.keptBeat() ?? null;
      applyProject(draft);
      // A cut kept over a reload of the page, or left for the library, keeps its unsaved mark,
      // and the beat grid of its music while that music is still the beat reference.
      const saved = store.working?.takeBaseline(draft) || (typeof draft === "object" ? leftBaselines.get(draft) : undefined);
      if (saved) {
        baseline = saved;
        checkDirty();
      }
      if (beat && state.audios.some((a) => a.beat && a.path === beat.path)) {
        beatSeq++;
        set({ beat: beat.beat, beatPhase: beat.phase, beats: bg.beatTimes(beat.beat) });
        keepBeat();
      }
    }
    sync();
    let seenCuts = app().newCuts;
    const off = store.subscribe(() => {
      if (app().newCuts !== seenCuts) {
        seenCuts = app().newCuts;
        freshCut();
      } else if (app().bin !== seenBin || app().scenes !== seenScenes) sync();
      takeReplaceAsk();
    });
    takeReplaceAsk();
    return () => {
      off();
      const left = latest ?? serializeProject();
      if (baseline !== null) leftBaselines.set(left, baseline);
      store.actions.setEditorDraft(left);
    };
  };

  return {
    getState: () => state,
    subscribe: listeners.subscribe,
    open,
    serializeProject,
    applyProject,
    newProject,
    handleSave,
    doSave,
    confirmName,
    cancelName,
    saveBeforeClose,
    replaceCut,
    answerSwitch,
    handleOpen,
    openRecord,
    handleDeleteProject,
    baseline: () => baseline,
    laidOut,
    span: spanNow,
    seekTo,
    setPlayhead: (s: number) => set({ playhead: tl.round2(s) }),
    setPlaying: (p: boolean | ((cur: boolean) => boolean)) => set({ playing: typeof p === "function" ? p(state.playing) : p }),
    selectClip: (id: string) => set({ ...noSelection, selected: id }),
    selectSub: (id: string, additive: boolean) =>
      set({
        ...noSelection,
        selSubs: additive ? (state.selSubs.includes(id) ? state.selSubs.filter((x) => x !== id) : [...state.selSubs, id]) : [id],
      }),
    selectAudioClip: (id: string) => set({ ...noSelection, selAudio: id }),
    clearSelection: () => set({ ...noSelection }),
    split,
    removeClip,
    setDragIdx: (i: number | null) => set({ dragIdx: i }),
    reorder,
    startTrim,
    moveSub: (id: string, s: number) => set({ subtitles: tl.moveSub(state.subtitles, id, s) }),
    trimSub: (id: string, side: "l" | "r", s: number) => set({ subtitles: tl.trimSub(state.subtitles, id, side, s) }),
    moveAudio: (id: string, s: number) => set({ audios: tl.moveAudio(state.audios, id, s) }),
    trimAudio: (id: string, side: "l" | "r", s: number) => set({ audios: tl.trimAudio(state.audios, id, side, s) }),
    setSubtitles: (subtitles: SubtitleItem[]) => set({ subtitles }),
    setSelSubs: (ids: string[]) => set({ ...noSelection, selSubs: ids }),
    /** Replaces the clip list (the caller records the undo step). */
    setClips: (clips: TimelineClip[]) => setCut({ clips }),
    removeAudio,
    setAudios: (audios: AudioItem[]) => set({ audios }),
    setAspect: (aspect: Aspect) => set({ aspect }),
    setResolution: (resolution: Resolution) => set({ resolution }),
    setSubStyle: (subStyle: SubtitleStyle) => set({ subStyle }),
    setKeepSourceAudio: (keepSourceAudio: boolean) => set({ keepSourceAudio }),
    setBeats: (beats: number[]) => set({ beats }),
    setBeat: (beat: bg.BeatGrid | null) => setBeat(beat, beat ? bg.firstDownbeatPhase(beat) : 0),
    analyzeBeats,
    tap,
    resetTap,
    applyTap,
    setAnchorAt,
    beatMatch,
    setGran: (gran: bg.Gran) => set({ gran }),
    /** Runs after every applied project (open, new, kept draft): the tools drop their results. */
    onApply: (fn: () => void) => {
      applyHooks.add(fn);
      return () => void applyHooks.delete(fn);
    },
    /** The film's clips laid out, and the clip under the playhead. */
    underPlayhead: () => tl.underPlayhead(laidOut().laid, state.playhead),
    zoomIn: () => set({ pps: tl.zoomIn(state.pps) }),
    zoomOut: () => set({ pps: tl.zoomOut(state.pps) }),
    toggleSnap: () => set({ snap: !state.snap }),
    snapshot,
    undo,
    redo,
    handleKey,
  };
}

export type EditorModel = ReturnType<typeof createEditorModel>;
