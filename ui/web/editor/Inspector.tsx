// The editor's right-hand column: the properties of the selected clip, subtitles or audio item,
// or the film's export settings, always ending with the button that exports the film.
import { AudioLines, Music, Plus, Type } from "lucide-react";
import type { ReactNode } from "react";
import { isDesktop, mediaUrl } from "../bridge/bridge";
import { useTranslator } from "../store/StoreProvider";
import { Button, Checkbox, Slider } from "../theme/controls";
import { formatClock } from "../theme/format";
import type { EditorModel, EditorState } from "./editorModel";
import type { AudioItem, SubtitleItem } from "./project";
import { COLOR_CHOICES, SIZE_CHOICES, applySelStyle, commonStyle } from "./subtitles";
import { layout, type LaidClip } from "./timeline";
import type { EditorTools } from "./tools";
import { BeatPanel, EraseBlock, ReframeBlock, TranscribeBlock } from "./ToolPanels";

/** What the inspector hosts from the export, music and narration parts of the editor. */
export interface InspectorSlots {
  exporting?: boolean;
  onExportFilm?: () => void;
  onExportAll?: () => void;
  onAddAudio?: () => void;
  onReplaceAudio?: (id: string) => void;
  /** Shown with nothing selected when the project has scenes. */
  narration?: ReactNode;
  /** Voice picker and read-aloud for one selected subtitle line. */
  subtitleVoice?: (line: SubtitleItem) => ReactNode;
}

const fileName = (p: string) => p.split(/[\\/]/).pop() || p;

export function Inspector({ model, st, tools, slots = {}, hasScenes }: { model: EditorModel; st: EditorState; tools: EditorTools; slots?: InspectorSlots; hasScenes: boolean }) {
  const t = useTranslator();
  const { laid, total } = layout(st.clips);
  const sel = st.selected ? (laid.find((c) => c.id === st.selected) ?? null) : null;
  const subs = st.subtitles.filter((s) => st.selSubs.includes(s.id));
  const audio = st.selAudio ? (st.audios.find((a) => a.id === st.selAudio) ?? null) : null;
  const noClips = st.clips.length === 0;
  const head = sel ? t("editor.clipProps") : subs.length > 0 ? t("editor.text.props") : audio ? t("editor.audio.props") : t("editor.exportSettings");
  return (
    <aside className="ed-insp" aria-label={head}>
      <div className="ed-insp-head">{head}</div>
      <div className="ed-insp-body" key={sel ? "c" + sel.id : subs.length > 0 ? "s" + st.selSubs.join() : audio ? "a" + audio.id : "none"}>
        {sel ? (
          <ClipSection model={model} st={st} tools={tools} clip={sel} />
        ) : subs.length > 0 ? (
          <SubtitleSection model={model} st={st} tools={tools} subs={subs} slots={slots} />
        ) : audio ? (
          <AudioSection model={model} st={st} tools={tools} item={audio} slots={slots} />
        ) : (
          <>
            <div className="ed-insp-row2">
              <Button size="sm" onClick={tools.subs.addSubtitle}>
                <Type size={13} aria-hidden /> {t("editor.tool.text")}
              </Button>
              <Button size="sm" disabled={!slots.onAddAudio} onClick={slots.onAddAudio}>
                <Plus size={13} aria-hidden /> {t("editor.addAudio")}
              </Button>
            </div>
            <Checkbox checked={st.keepSourceAudio} onChange={model.setKeepSourceAudio}>
              {t("editor.keepSourceAudio")}
            </Checkbox>
            {hasScenes && slots.narration}
            <section className="ed-block">
              <h4>{t("editor.reframe.formatsTitle")}</h4>
              <p className="ed-hint-line">{t("editor.reframe.formatsHint")}</p>
              <Button size="sm" disabled={!slots.onExportAll || slots.exporting || noClips} onClick={slots.onExportAll}>
                {t("editor.reframe.exportAll")}
              </Button>
            </section>
          </>
        )}
      </div>
      <div className="ed-insp-foot">
        <Button variant="primary" disabled={!slots.onExportFilm || slots.exporting || noClips} onClick={slots.onExportFilm}>
          {t("editor.exportFilm", { dur: formatClock(total) })}
        </Button>
      </div>
    </aside>
  );
}

function ClipSection({ model, st, tools, clip }: { model: EditorModel; st: EditorState; tools: EditorTools; clip: LaidClip }) {
  const t = useTranslator();
  return (
    <>
      <div className="ed-insp-thumb">{clip.thumb ? <img src={mediaUrl(clip.thumb)} alt="" /> : <span>{t("editor.noFrame")}</span>}</div>
      <div className="ed-insp-label" title={clip.label}>{clip.label}</div>
      <dl className="ed-rows">
        <dt>{t("editor.duration")}</dt>
        <dd>{clip.dur.toFixed(1)}s</dd>
        <dt>{t("editor.sourceIn")}</dt>
        <dd>{formatClock(clip.srcStart)}</dd>
      </dl>
      <p className="ed-hint-line">{t("editor.trimHint")}</p>
      <Button size="sm" onClick={() => model.removeClip(clip.id)}>{t("editor.removeClip")}</Button>
      {st.aspect !== "16:9" && <ReframeBlock tools={tools} st={st} clip={clip} />}
      <EraseBlock tools={tools} />
    </>
  );
}

function SubtitleSection({ model, st, tools, subs, slots }: { model: EditorModel; st: EditorState; tools: EditorTools; subs: SubtitleItem[]; slots: InspectorSlots }) {
  const t = useTranslator();
  const one = subs.length === 1 ? subs[0] : null;
  const ids = subs.map((s) => s.id);
  const common = <K extends "size" | "color" | "position">(k: K) => commonStyle(st.subtitles, ids, st.subStyle, k);
  const apply = (partial: Parameters<typeof applySelStyle>[3]) => model.setSubtitles(applySelStyle(st.subtitles, ids, st.subStyle, partial));
  const size = common("size");
  const color = common("color");
  const position = common("position");
  return (
    <>
      {one ? (
        <>
          <h4>{t("editor.text.content")}</h4>
          <textarea
            className="field ed-text"
            rows={2}
            aria-label={t("editor.text.content")}
            placeholder={t("editor.text.placeholder")}
            value={one.text}
            onChange={(e) => tools.subs.updateSub(one.id, { text: e.target.value })}
          />
          <dl className="ed-rows">
            <dt>{t("editor.text.timing")}</dt>
            <dd>{formatClock(one.start)} – {formatClock(one.end)}</dd>
          </dl>
          <p className="ed-hint-line">{t("editor.trimHint")}</p>
          {slots.subtitleVoice?.(one)}
        </>
      ) : (
        <h4>{t("editor.text.multiSelected", { n: subs.length })}</h4>
      )}
      <section className="ed-block">
        <h4>{t("editor.text.style")}</h4>
        <div className="ed-style-row">
          <span>{t("editor.text.size")}</span>
          <div className="seg" role="group" aria-label={t("editor.text.size")}>
            {SIZE_CHOICES.map((c) => (
              <button key={c.label} type="button" className="seg-opt transition" aria-pressed={size === c.size} onClick={() => apply({ size: c.size })}>
                {c.label}
              </button>
            ))}
          </div>
        </div>
        <div className="ed-style-row">
          <span>{t("editor.text.color")}</span>
          <div className="ed-swatches" role="group" aria-label={t("editor.text.color")}>
            {COLOR_CHOICES.map((c) => (
              <button key={c} type="button" className="ed-swatch" style={{ background: c }} aria-label={c} aria-pressed={color === c} onClick={() => apply({ color: c })} />
            ))}
          </div>
        </div>
        <div className="ed-style-row">
          <span>{t("editor.text.position")}</span>
          <div className="seg" role="group" aria-label={t("editor.text.position")}>
            {(["top", "bottom"] as const).map((p) => (
              <button key={p} type="button" className="seg-opt transition" aria-pressed={position === p} onClick={() => apply({ position: p })}>
                {t(p === "top" ? "editor.text.posTop" : "editor.text.posBottom")}
              </button>
            ))}
          </div>
        </div>
        <p className="ed-hint-line">{t("editor.text.styleHint")}</p>
      </section>
      <Button size="sm" onClick={tools.subs.removeSelectedSubs}>
        {subs.length > 1 ? t("editor.text.removeN", { n: subs.length }) : t("editor.text.remove")}
      </Button>
    </>
  );
}

function AudioSection({ model, st, tools, item, slots }: { model: EditorModel; st: EditorState; tools: EditorTools; item: AudioItem; slots: InspectorSlots }) {
  const t = useTranslator();
  const setGain = (v: number) => model.setAudios(st.audios.map((a) => (a.id === item.id ? { ...a, gain: v / 100 } : a)));
  return (
    <>
      <div className="ed-insp-label">
        {item.kind === "voice" ? <AudioLines size={14} aria-hidden /> : <Music size={14} aria-hidden />}
        <span title={item.path}>{item.label || fileName(item.path)}</span>
      </div>
      <div className="ed-style-row">
        <span>{t("editor.bgmGain")}</span>
        <span className="ed-value">{Math.round(item.gain * 100)}%</span>
      </div>
      <Slider min={0} max={200} value={Math.round(item.gain * 100)} onChange={setGain} ariaLabel={t("editor.bgmGain")} />
      <dl className="ed-rows">
        <dt>{t("editor.audio.in")}</dt>
        <dd>{formatClock(item.inPoint)}</dd>
      </dl>
      <p className="ed-hint-line">{t("editor.audio.trimHint")}</p>
      {item.beat && <BeatPanel model={model} st={st} item={item} key={item.id} />}
      {item.kind === "music" && (
        <Button size="sm" disabled={!slots.onReplaceAudio || !isDesktop()} onClick={() => slots.onReplaceAudio?.(item.id)}>
          {t("editor.audio.replace")}
        </Button>
      )}
      <TranscribeBlock tools={tools} item={item} />
      <Button size="sm" onClick={() => model.removeAudio(item.id)}>{t("editor.audio.remove")}</Button>
    </>
  );
}
