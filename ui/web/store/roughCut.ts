// The store's rough-cut actions: turning a script into scenes with candidate shots, choosing
// and ordering scenes, the clip bin, and the narration of the scenes with the chosen voice.
import { isDesktop, showMessage } from "../bridge/bridge";
import * as cmd from "../bridge/commands";
import type { Settings, Shot } from "../bridge/types";
import type { Narration, Scene } from "../editor/project";
import type { AppState } from "./appStore";
import { sceneLinesOf, splitScriptLines, type SceneLine } from "./script";

export const SCENE_TOP_K = 6;
export const SCENE_PICKS = 3;
/** Scene-line searches in flight at once: a long script is searched in a steady stream
 *  instead of flooding the back end with thousands of requests at the same moment. */
export const SEARCH_CONCURRENCY = 4;

/** The store state that the rough-cut actions read and change. */
export type RoughCutState = Pick<
  AppState,
  | "screen"
  | "folderFilter"
  | "scriptOpen"
  | "assembling"
  | "assemblyProgress"
  | "scenes"
  | "bin"
  | "currentProject"
  | "projectDirty"
  | "editorDraft"
  | "newCuts"
  | "replaceAsk"
  | "voiceId"
  | "ttsLang"
  | "generatingNarration"
  | "settings"
>;

const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

/** The shots in order, each id kept at its first occurrence only. */
export function uniqueById(shots: Shot[]): Shot[] {
  const seen = new Set<string>();
  return shots.filter((s) => (seen.has(s.id) ? false : (seen.add(s.id), true)));
}

/** The chosen pick of each scene, in scene order, without repeated ids. */
export function binFromScenes(scenes: Scene[]): Shot[] {
  const out: Shot[] = [];
  for (const s of scenes) {
    const pick = s.picks[s.chosen];
    if (pick) out.push(pick);
  }
  return uniqueById(out);
}

/** A scene needs narration when it has text to speak and nothing usable yet. */
export function needsNarration(s: Scene): boolean {
  if (!s.narrationText.trim()) return false;
  return !s.narration || s.narration.status === "none" || s.narration.status === "stale";
}

/** Runs fn over every item with at most `limit` calls waiting at once; results in input order. */
export async function mapBounded<T, R>(items: T[], limit: number, fn: (item: T, i: number) => Promise<R>, onDone?: (done: number) => void): Promise<R[]> {
  const out: R[] = new Array(items.length);
  let next = 0;
  let done = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await fn(items[i], i);
      done++;
      onDone?.(done);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return out;
}

/** `unsaved` tells whether the cut holds work that is not saved in a project. */
export function createRoughCut<S extends RoughCutState>(get: () => S, set: (patch: Partial<S>) => void, unsaved: () => boolean = () => get().projectDirty) {
  let userChoseVoice = false;
  const patch = (p: Partial<RoughCutState>) => set(p as Partial<S>);

  const resetProject = () => patch({ editorDraft: null, currentProject: { id: null, name: "" }, projectDirty: false, newCuts: get().newCuts + 1 });

  /** Hands `start`, which begins a new cut in place of one with unsaved work, to the editor:
   *  it shows that cut and asks whether to save it, lose it, or keep it and start nothing. */
  const askFirst = (start: () => void | Promise<void>) => patch({ replaceAsk: { start }, screen: "editor" });

  /** The scenes of the script: one for every local line, its text as written; the
   *  expansion's phrases (desktop) are what the scenes are searched with. */
  const sceneLines = async (trimmed: string): Promise<SceneLine[]> => {
    const local = splitScriptLines(trimmed);
    const lines = local.length > 0 ? local : [trimmed];
    let phrases: string[] = [];
    if (isDesktop()) {
      try {
        const r = await cmd.expandQuery(trimmed);
        phrases = Array.isArray(r) ? r.filter((l): l is string => typeof l === "string" && l.trim() !== "") : [];
      } catch {
        phrases = [];
      }
    }
    return sceneLinesOf(lines, phrases);
  };

  /** Turns the script into a new cut; over unsaved work, once the user has answered for it. */
  const assembleScript = async (script: string) => {
    const trimmed = script.trim();
    if (!trimmed || get().assembling) return;
    if (unsaved()) {
      // The dialog makes way for the question and comes back to show the matching.
      patch({ scriptOpen: false });
      askFirst(() => {
        patch({ scriptOpen: true });
        return assemble(trimmed);
      });
      return;
    }
    await assemble(trimmed);
  };

  const assemble = async (trimmed: string) => {
    if (get().assembling) return;
    patch({ assembling: true, assemblyProgress: null });
    try {
      const lines = await sceneLines(trimmed);
      let scenes: Scene[];
      if (isDesktop()) {
        const folder = get().folderFilter;
        const stamp = Date.now();
        patch({ assemblyProgress: { done: 0, total: lines.length } });
        const hits = await mapBounded(
          lines,
          SEARCH_CONCURRENCY,
          (l) => cmd.search(l.query, SCENE_TOP_K, folder).then((r) => (Array.isArray(r) ? r : []), () => [] as Shot[]),
          // About a hundred progress steps, however long the script.
          (done) => (done === lines.length || done % Math.max(1, Math.floor(lines.length / 100)) === 0) && patch({ assemblyProgress: { done, total: lines.length } }),
        );
        scenes = lines.map((l, i) => ({
          id: "sc" + stamp + "_" + i,
          line: l.line,
          picks: hits[i].slice(0, SCENE_PICKS),
          chosen: 0,
          narrationText: l.line,
        }));
      } else {
        scenes = lines.map((l, i) => ({ id: "sc" + i, line: l.line, picks: [], chosen: 0, narrationText: l.line }));
      }
      patch({ scenes, bin: binFromScenes(scenes) });
      resetProject();
      patch({ scriptOpen: false, screen: "editor" });
    } finally {
      patch({ assembling: false, assemblyProgress: null });
    }
  };

  const withScenes = (scenes: Scene[]) => patch({ scenes, bin: binFromScenes(scenes) });

  const chooseScenePick = (sceneId: string, index: number) => {
    const scenes = get().scenes;
    if (!scenes.some((s) => s.id === sceneId)) return;
    withScenes(scenes.map((s) => (s.id === sceneId ? { ...s, chosen: index } : s)));
  };

  const reorderScene = (sceneId: string, offset: number) => {
    const scenes = get().scenes;
    const from = scenes.findIndex((s) => s.id === sceneId);
    const to = from + offset;
    if (from < 0 || to < 0 || to >= scenes.length || to === from) return;
    const next = scenes.slice();
    const [moved] = next.splice(from, 1);
    next.splice(to, 0, moved);
    withScenes(next);
  };

  /** Starts a new cut from the bin and the shots; over unsaved work, once the user has answered. */
  const addToBin = (shots: Shot[]) => {
    const start = () => {
      const have = new Set(get().bin.map((b) => b.id));
      const fresh = uniqueById(shots.filter((s) => !have.has(s.id)));
      patch({ scenes: [], bin: get().bin.concat(fresh) });
      resetProject();
    };
    if (unsaved()) askFirst(start);
    else start();
  };

  const removeFromBin = (id: string) => {
    const bin = get().bin;
    if (bin.some((b) => b.id === id)) patch({ bin: bin.filter((b) => b.id !== id) });
  };

  const replaceBin = (shots: Shot[]) => patch({ bin: shots });

  const setVoiceId = (voice: string) => {
    userChoseVoice = true;
    patch({ voiceId: voice });
    const settings = get().settings;
    if (settings && isDesktop()) {
      const next = { ...settings, voice_id: voice };
      patch({ settings: next });
      cmd.saveSettings(next).catch(() => {});
    }
  };

  /** Stores loaded settings; until the user picks a voice here, the voice follows them. */
  const setSettings = (settings: Settings | null) => {
    const before = get().settings?.voice_id;
    patch({ settings });
    const v = settings?.voice_id;
    if (!userChoseVoice && typeof v === "string" && v !== "" && v !== before) patch({ voiceId: v });
  };

  const setSceneNarrationText = (sceneId: string, text: string) => {
    const scenes = get().scenes;
    if (!scenes.some((s) => s.id === sceneId)) return;
    patch({
      scenes: scenes.map((s) =>
        s.id !== sceneId ? s : { ...s, narrationText: text, ...(s.narration ? { narration: { ...s.narration, status: "stale" as const } } : {}) },
      ),
    });
  };

  const updateScene = (id: string, fn: (s: Scene) => Scene) => {
    const scenes = get().scenes;
    if (scenes.some((s) => s.id === id)) patch({ scenes: scenes.map((s) => (s.id === id ? fn(s) : s)) });
  };

  const generateNarration = async () => {
    if (!isDesktop() || get().generatingNarration) return;
    const todo = get().scenes.filter(needsNarration);
    if (todo.length === 0) return;
    patch({ generatingNarration: true });
    const errors: string[] = [];
    try {
      for (const scene of todo) {
        const fallback: Narration["status"] = scene.narration ? "stale" : "none";
        const text = scene.narrationText;
        updateScene(scene.id, (s) => ({
          ...s,
          narration: s.narration ? { ...s.narration, status: "generating" } : { audioPath: "", dur: 0, status: "generating", cues: [] },
        }));
        try {
          const r = await cmd.ttsGenerate({ text, voiceId: get().voiceId, language: get().ttsLang });
          // Audio of a text that was edited while it was being spoken is kept but stays stale.
          updateScene(scene.id, (s) => ({
            ...s,
            narration: { audioPath: r.audio_path, dur: r.dur, status: s.narrationText === text ? "ready" : "stale", cues: [] },
          }));
        } catch (e) {
          errors.push(errText(e));
          updateScene(scene.id, (s) => ({ ...s, narration: { ...(s.narration ?? { audioPath: "", dur: 0, cues: [] }), status: fallback } }));
        }
      }
    } finally {
      patch({ generatingNarration: false });
    }
    if (errors.length > 0) {
      console.error("narration generation errors", errors);
      await showMessage(errors[0]);
    }
  };

  return {
    assembleScript,
    chooseScenePick,
    reorderScene,
    addToBin,
    removeFromBin,
    replaceBin,
    setVoiceId,
    setSettings,
    setTtsLang: (lang: string) => patch({ ttsLang: lang }),
    setSceneNarrationText,
    generateNarration,
    resetProject,
  };
}
