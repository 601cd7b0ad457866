// The editor's tool units (reframe, erase, subtitles and transcription) bound to the editor
// model, the bridge and the store, with the events and model changes they follow while the
// editor screen is shown.
import { isDesktop, pickSavePath, showMessage, unsubscribe } from "../bridge/bridge";
import * as cmd from "../bridge/commands";
import { onEraseProgress, onReframeProgress } from "../bridge/events";
import type { AppStore } from "../store/appStore";
import { explainFailure } from "../text/failures";
import { translate } from "../text/translate";
import type { EditorModel } from "./editorModel";
import { createEraseUnit } from "./erase";
import { createReframeUnit, previewCenter, reframeActive } from "./reframe";
import type { LaidClip } from "./timeline";
import { createSubtitleUnit } from "./subtitles";

export function createEditorTools(model: EditorModel, store: AppStore) {
  const t = (key: string, values?: Record<string, string | number>) => translate(store.getState().lang, key, values);
  const explain = (e: unknown) => explainFailure(t, typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
  const ed = model.getState;
  const selectedClip = () => {
    const id = ed().selected;
    return id ? (model.laidOut().laid.find((c) => c.id === id) ?? null) : null;
  };

  const reframe = createReframeUnit({ desktop: isDesktop, reframe: cmd.reframeClip, aspect: () => ed().aspect });

  const erase = createEraseUnit({
    desktop: isDesktop,
    t,
    message: showMessage,
    pickSave: (name) => pickSavePath(name),
    erase: cmd.eraseClip,
    selected: selectedClip,
    setPlayhead: model.setPlayhead,
    clips: () => ed().clips,
    snapshot: model.snapshot,
    setClips: model.setClips,
    explain,
  });

  const subs = createSubtitleUnit({
    desktop: isDesktop,
    t,
    message: showMessage,
    installedModels: cmd.installedModels,
    transcribe: cmd.transcribeAudio,
    openSettings: () => store.actions.setShowSettings(true),
    playhead: () => ed().playhead,
    subtitles: () => ed().subtitles,
    setSubtitles: model.setSubtitles,
    selSubs: () => ed().selSubs,
    setSelSubs: model.setSelSubs,
    audios: () => ed().audios,
    explain,
  });

  /** Asks for the framing of the selected clip and the clip under the playhead whenever the
   *  aspect, the selection, that clip or the clip list change. */
  let lastKey = "";
  const follow = () => {
    const s = ed();
    const under = model.underPlayhead();
    const key = [s.aspect, s.selected ?? "", under?.id ?? ""].join("|");
    const clipsChanged = s.clips !== lastClips;
    const selChanged = s.selected !== lastSelected;
    lastClips = s.clips;
    lastSelected = s.selected;
    if (selChanged) erase.selectionChanged();
    if (key === lastKey && !clipsChanged) return;
    lastKey = key;
    const sel = selectedClip();
    reframe.refresh([sel, under].filter((c): c is NonNullable<typeof c> => !!c));
  };
  let lastClips = ed().clips;
  let lastSelected = ed().selected;

  /** Starts following the model and the back end's events; returns the stop. */
  const start = () => {
    const offModel = model.subscribe(follow);
    const offApply = model.onApply(() => reframe.clear());
    const subsList = isDesktop()
      ? [onReframeProgress((p) => reframe.progress(p)), onEraseProgress((p) => erase.progress(p))]
      : [];
    void subs.checkModel();
    lastKey = "";
    follow();
    return () => {
      offModel();
      offApply();
      subsList.forEach(unsubscribe);
    };
  };

  /** The monitor's framing of a clip at the playhead: its crop centre, or null for the whole frame. */
  const centerFor = (clip: LaidClip, playhead: number) => previewCenter(ed().aspect, reframe.entry(clip.id), clip, playhead);

  /** The monitor's badge for a reframed clip. */
  const badgeFor = (clip: LaidClip): "computing" | "center" | "auto" | null => {
    const e = reframe.entry(clip.id);
    if (!reframeActive(ed().aspect) || !e) return null;
    if (e.computing) return "computing";
    if (e.source === "center") return "center";
    return e.crop ? "auto" : null;
  };

  return { reframe, erase, subs, start, selectedClip, centerFor, badgeFor, t };
}

export type EditorTools = ReturnType<typeof createEditorTools>;
