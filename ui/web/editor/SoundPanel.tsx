// The editor's sound controls that the inspector hosts: the voice picker, the narration block
// and reading a subtitle aloud, bound to the sound unit.
import { AlertTriangle, Loader2, Mic, Upload } from "lucide-react";
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { isDesktop, pickAudioFile, showMessage } from "../bridge/bridge";
import * as cmd from "../bridge/commands";
import type { AppStore } from "../store/appStore";
import { useAppStore, useStoreValue, useTranslator } from "../store/StoreProvider";
import { explainFailure } from "../text/failures";
import { translate } from "../text/translate";
import { Button, SelectMenu } from "../theme/controls";
import type { EditorModel } from "./editorModel";
import type { Scene, SubtitleItem } from "./project";
import { createSoundUnit, narrationCounts, TTS_LANGUAGES, type SoundState, type SoundUnit } from "./sound";

export function useSoundUnit(model: EditorModel, store: AppStore, detectBeats?: (path: string) => void): SoundUnit {
  const unit = useMemo(() => {
    const tr = (key: string, values?: Record<string, string | number>) => translate(store.getState().lang, key, values);
    return createSoundUnit({
      desktop: isDesktop,
      ttsVoices: cmd.ttsVoices,
      ttsSetClone: cmd.ttsSetClone,
      ttsGenerate: cmd.ttsGenerate,
      audioDuration: cmd.audioDuration,
      pickAudioFile,
      showMessage,
      t: tr,
      explain: (text) => explainFailure(tr, text),
      voiceId: () => store.getState().voiceId,
      setVoice: (id) => store.actions.setVoice(id),
      ttsLang: () => store.getState().ttsLang,
      openSettings: () => store.actions.setShowSettings(true),
      generateNarration: () => void store.actions.generateNarration(),
      audios: () => model.getState().audios,
      setAudios: model.setAudios,
      selectAudio: (id) => (id ? model.selectAudioClip(id) : model.clearSelection()),
      selectedAudio: () => model.getState().selAudio,
      playhead: () => model.getState().playhead,
      total: () => model.laidOut().total,
      detectBeats,
      clearBeats: () => model.setBeats([]),
    });
  }, [model, store, detectBeats]);
  useEffect(() => {
    void unit.loadVoices();
  }, [unit]);
  return unit;
}

const useSound = (unit: SoundUnit): SoundState => useSyncExternalStore(unit.subscribe, unit.getState);

export function VoicePicker({ unit }: { unit: SoundUnit }) {
  const t = useTranslator();
  const { voices } = useSound(unit);
  const voiceId = useStoreValue((s) => s.voiceId);
  const lang = useStoreValue((s) => s.ttsLang);
  const actions = useAppStore().actions;
  if (voices && !voices.installed) {
    return (
      <div className="ed-voice">
        <p className="ed-note">{t("editor.voice.notInstalled")}</p>
        <Button size="sm" variant="outline" onClick={() => unit.handleGenerateNarration()}>
          {t("editor.voice.goSettings")}
        </Button>
      </div>
    );
  }
  return (
    <div className="ed-voice">
      <span className="ed-side-label">{t("editor.voice")}</span>
      <div className="ed-chips" role="group" aria-label={t("editor.voice")}>
        {voices?.presets.map((v) => (
          <VoiceChip key={v.id} on={v.id === voiceId} label={(v.gender === "f" ? "♀ " : "♂ ") + v.name} pick={() => actions.setVoice(v.id)} />
        ))}
        {voices?.clone_ready && <VoiceChip on={voiceId === "clone"} label={"★ " + t("editor.voiceCloned")} pick={() => actions.setVoice("clone")} />}
      </div>
      {voices?.multilingual && (
        <div className="ed-field">
          <span className="ed-side-label">{t("editor.voice.language")}</span>
          <SelectMenu
            ariaLabel={t("editor.voice.language")}
            value={lang || "en"}
            onChange={(v: string) => actions.setTtsLang(v)}
            options={TTS_LANGUAGES.map((l) => ({ value: l.code, label: l.label }))}
          />
        </div>
      )}
      <div className="ed-pair">
        <Button size="sm" variant="outline" onClick={() => void unit.cloneVoice()}>
          <Upload size={12} aria-hidden />
          {t("editor.voice.importClone")}
        </Button>
        <Button size="sm" variant="outline" disabled title={t("editor.voice.recordSoonTip")}>
          <Mic size={12} aria-hidden />
          {t("editor.voice.recordSoon")}
        </Button>
      </div>
    </div>
  );
}

function VoiceChip({ on, label, pick }: { on: boolean; label: string; pick: () => void }) {
  return (
    <button type="button" className={"ed-chip transition" + (on ? " on" : "")} aria-pressed={on} onClick={pick}>
      {label}
    </button>
  );
}

/** Shown with nothing selected when the project has scenes. */
export function NarrationBlock({ unit, scenes }: { unit: SoundUnit; scenes: Scene[] }) {
  const t = useTranslator();
  const { voices } = useSound(unit);
  const generating = useStoreValue((s) => s.generatingNarration);
  const installed = !voices || voices.installed;
  const { stale } = narrationCounts(scenes);
  const desk = isDesktop();
  return (
    <section className="ed-side-block" aria-label={t("editor.narration")}>
      <h3>{t("editor.narration")}</h3>
      <p className="ed-note">{t("editor.narrationHint")}</p>
      <VoicePicker unit={unit} />
      {installed && (
        <Button variant="primary" size="sm" disabled={generating || !desk} onClick={unit.handleGenerateNarration}>
          {generating && <Loader2 size={12} className="animate-spin" aria-hidden />}
          {t(generating ? "editor.narrating" : "editor.generateNarration")}
        </Button>
      )}
      {installed && stale > 0 && (
        <Button variant="outline" size="sm" disabled={generating} onClick={unit.handleGenerateNarration}>
          <AlertTriangle size={12} aria-hidden />
          {t("editor.regenStale", { n: stale })}
        </Button>
      )}
    </section>
  );
}

/** The read-aloud button of a single selected subtitle, with the voice picker. */
export function ReadAloud({ unit, sub }: { unit: SoundUnit; sub: SubtitleItem }) {
  const t = useTranslator();
  const { voices, ttsBusy } = useSound(unit);
  if (voices && !voices.installed) return <VoicePicker unit={unit} />;
  return (
    <section className="ed-side-block">
      <VoicePicker unit={unit} />
      <Button size="sm" variant="outline" disabled={ttsBusy !== null || !isDesktop()} onClick={() => void unit.subToSpeech(sub)}>
        {ttsBusy === sub.id && <Loader2 size={12} className="animate-spin" aria-hidden />}
        {t(ttsBusy === sub.id ? "editor.text.toSpeechBusy" : "editor.text.toSpeech")}
      </Button>
      <p className="ed-note">{t("editor.text.toSpeechHint")}</p>
    </section>
  );
}
