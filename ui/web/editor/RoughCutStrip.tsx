// The rough-cut strip under the editor's top bar: one card per script scene (the chosen shot,
// its match, the other candidates, the narration), or one tile per clip for a cut assembled by
// hand. Long cuts draw only the cards in view.
import { AlertTriangle, ChevronDown, ChevronLeft, ChevronRight, ChevronUp, Loader2, Play } from "lucide-react";
import { memo, useMemo, useRef, useState } from "react";
import { mediaUrl } from "../bridge/bridge";
import type { Shot } from "../bridge/types";
import { useAppStore, useStoreValue, useTranslator } from "../store/StoreProvider";
import { formatClock, previewFromHit } from "../theme/format";
import type { EditorModel, EditorState } from "./editorModel";
import { sceneTopScore } from "./narration";
import type { Scene } from "./project";
import { canMoveEarlier, canMoveLater, chosenShot, freezeExcess, isWeak, matchPct, pickPct, sceneNumber, shotLen } from "./stripLogic";
import { layout, type LaidClip } from "./timeline";
import { useWindowed } from "./useWindowed";
import "./roughcut.css";

const CARD = 218; // 208 px card and its 10 px margin
const TILE = 136; // 128 px tile and its 8 px margin
const STAGGER_CARDS = 24; // cards past this many appear without waiting their turn

type T = (key: string, values?: Record<string, string | number>) => string;

const thumbSrc = (thumb: string) => (thumb ? mediaUrl(thumb) : "");

function playOnce(path: string) {
  try {
    const a = new Audio(mediaUrl(path));
    void a.play().catch(() => {});
  } catch {
    // nothing to play
  }
}

export function RoughCutStrip({ model, st }: { model: EditorModel; st: EditorState }) {
  const t = useTranslator();
  const scenes = useStoreValue((s) => s.scenes);
  const [open, setOpen] = useState(true);
  const { laid, total } = useMemo(() => layout(st.clips), [st.clips]);
  if (scenes.length === 0 && st.clips.length === 0) return null;
  const script = scenes.length > 0;
  return (
    <section className="rs-strip" aria-label={t(script ? "editor.roughCut" : "editor.scriptCards")}>
      <button type="button" className="rs-head" title={t(open ? "editor.stripCollapse" : "editor.stripExpand")} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="rs-title">{t(script ? "editor.roughCut" : "editor.scriptCards")}</span>
        <span className="rs-sub">
          {"· "}
          {script ? t("editor.scenesAndDur", { n: scenes.length, dur: formatClock(total) }) : t("editor.scriptCardsHint")}
        </span>
        <span className="rs-toggle">
          {t(open ? "editor.stripCollapse" : "editor.stripExpand")}
          {open ? <ChevronUp size={13} aria-hidden /> : <ChevronDown size={13} aria-hidden />}
        </span>
      </button>
      {open && (script ? <SceneRow scenes={scenes} model={model} t={t} /> : <TileRow laid={laid} st={st} model={model} t={t} />)}
    </section>
  );
}

function SceneRow({ scenes, model, t }: { scenes: Scene[]; model: EditorModel; t: T }) {
  const box = useRef<HTMLDivElement>(null);
  const { from, to } = useWindowed(box, "x", CARD, scenes.length);
  const top = useMemo(() => sceneTopScore(scenes), [scenes]);
  const missing = useStoreValue((s) => s.missingMedia);
  const cards = [];
  for (let i = from; i < to; i++) {
    const shot = chosenShot(scenes[i]);
    cards.push(
      <SceneCard key={scenes[i].id} scene={scenes[i]} index={i} count={scenes.length} top={top} model={model} t={t} missing={!!shot && missing.has(shot.path)} />,
    );
  }
  return (
    <div className="rs-row" ref={box}>
      <div style={{ width: from * CARD, flex: "none" }} />
      {cards}
      <div style={{ width: (scenes.length - to) * CARD, flex: "none" }} />
    </div>
  );
}

const SceneCard = memo(function SceneCard({
  scene, index, count, top, model, t, missing,
}: { scene: Scene; index: number; count: number; top: number; model: EditorModel; t: T; missing: boolean }) {
  const a = useAppStore().actions;
  const shot = chosenShot(scene);
  const weak = isWeak(shot);
  const freeze = freezeExcess(scene);
  const n = scene.narration;
  const move = (offset: number) => {
    model.snapshot();
    a.reorderScene(scene.id, offset);
  };
  const choose = (i: number) => {
    model.snapshot();
    a.chooseScenePick(scene.id, i);
  };
  return (
    <article
      className={"rs-card" + (weak ? " rs-weak" : "") + (index < STAGGER_CARDS ? " animate-scene-in" : "")}
      style={index < STAGGER_CARDS ? { animationDelay: `${index * 0.06}s` } : undefined}
      aria-label={sceneNumber(index) + " " + scene.line}
    >
      <div className="rs-card-top">
        <span className="rs-num tabular">{sceneNumber(index)}</span>
        <span className="rs-line" title={scene.line}>{scene.line}</span>
        <button type="button" className="rs-icon" title={t("editor.moveEarlier")} aria-label={t("editor.moveEarlier")} disabled={!canMoveEarlier(index)} onClick={() => move(-1)}>
          <ChevronLeft size={13} />
        </button>
        <button type="button" className="rs-icon" title={t("editor.moveLater")} aria-label={t("editor.moveLater")} disabled={!canMoveLater(index, count)} onClick={() => move(1)}>
          <ChevronRight size={13} />
        </button>
      </div>
      <button type="button" className="rs-pic" onClick={() => shot && a.setPreview(previewFromHit(shot))} aria-label={shot ? shot.source : t("editor.noFrame")}>
        {shot && shot.thumb ? <img src={thumbSrc(shot.thumb)} alt="" draggable={false} loading="lazy" /> : <span className="rs-noframe">{t("editor.noFrame")}</span>}
        {weak && (
          <span className="rs-badge rs-review" title={t("editor.reviewMatchTip")}>
            <AlertTriangle size={11} aria-hidden />
            {t("editor.reviewMatch")}
          </span>
        )}
        {missing && <span className="rs-badge rs-missing" title={t("library.missingTitle")}>{t("library.missing")}</span>}
        {shot && <span className="rs-len tabular">{shot.kind === "clip" ? formatClock(shotLen(shot)) : t("preview.image")}</span>}
      </button>
      <div className="rs-match">
        <span className={"rs-pct tabular" + (weak ? " rs-amber" : "")} title={t("editor.matchPct", { n: matchPct(shot, top) })}>
          {t("editor.matchPct", { n: matchPct(shot, top) })}
        </span>
        <button
          type="button"
          className="rs-link"
          title={t("editor.reSearch")}
          onClick={() => {
            void a.runSearch(scene.line);
            a.setScreen("library");
          }}
        >
          {t("editor.reSearch")}
        </button>
      </div>
      {scene.picks.length > 1 && (
        <div className="rs-picks">
          {scene.picks.map((p: Shot, i: number) => (
            <button
              type="button"
              key={p.id + ":" + i}
              className={"rs-pick" + (i === scene.chosen ? " rs-chosen" : "")}
              title={p.source + " · " + pickPct(p, top) + "%"}
              aria-label={p.source + " · " + pickPct(p, top) + "%"}
              aria-pressed={i === scene.chosen}
              onClick={() => choose(i)}
            >
              {p.thumb ? <img src={thumbSrc(p.thumb)} alt="" draggable={false} loading="lazy" /> : null}
            </button>
          ))}
        </div>
      )}
      <textarea
        className="rs-narr field"
        rows={2}
        spellCheck={false}
        value={scene.narrationText}
        placeholder={scene.line}
        aria-label={t("editor.narration")}
        onChange={(e) => a.setSceneNarrationText(scene.id, e.target.value)}
      />
      <div className="rs-narr-line">
        {n?.status === "generating" && (
          <>
            <Loader2 size={12} className="animate-spin" aria-hidden />
            {t("editor.narrating")}
          </>
        )}
        {n?.status === "ready" && (
          <>
            <button type="button" className="rs-link" onClick={() => playOnce(n.audioPath)}>
              <Play size={11} aria-hidden />
              {t("editor.previewNarration")}
            </button>
            <span className="tabular">{n.dur.toFixed(1)}s</span>
            {freeze !== null && (
              <span className="rs-badge rs-freeze" title={t("editor.narrationFreezeTip")}>
                {t("editor.narrationFreeze", { s: freeze.toFixed(1) })}
              </span>
            )}
          </>
        )}
        {n?.status === "stale" && <span className="rs-amber">{t("editor.narrationStale")}</span>}
      </div>
    </article>
  );
});

function TileRow({ laid, st, model, t }: { laid: LaidClip[]; st: EditorState; model: EditorModel; t: T }) {
  const box = useRef<HTMLDivElement>(null);
  const { from, to } = useWindowed(box, "x", TILE, laid.length);
  const missing = useStoreValue((s) => s.missingMedia);
  const a = useAppStore().actions;
  const tiles = [];
  for (let i = from; i < to; i++) {
    const c = laid[i];
    tiles.push(
      <div
        key={c.id}
        className={"rs-tile" + (st.selected === c.id ? " rs-selected" : "") + (st.dragIdx === i ? " rs-dragging" : "")}
        draggable
        onDragStart={(e) => {
          e.dataTransfer.effectAllowed = "move";
          model.setDragIdx(i);
        }}
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          model.reorder(i);
        }}
        onDragEnd={() => st.dragIdx !== null && model.setDragIdx(null)}
      >
        <button
          type="button"
          className="rs-tile-main"
          aria-pressed={st.selected === c.id}
          onClick={() => {
            model.selectClip(c.id);
            model.setPlayhead(c.start + 0.01);
          }}
        >
          <span className="rs-tile-pic">
            {c.thumb ? <img src={thumbSrc(c.thumb)} alt="" draggable={false} loading="lazy" /> : null}
            {missing.has(c.path) && <span className="rs-badge rs-missing" title={t("library.missingTitle")}>{t("library.missing")}</span>}
          </span>
          <span className="rs-tile-label">{i + 1 + ". " + c.label}</span>
        </button>
        <button type="button" className="rs-tile-replace" onClick={() => a.setScreen("library")}>
          {t("editor.reSearch")}
        </button>
      </div>,
    );
  }
  return (
    <div className="rs-row rs-tiles" ref={box}>
      <div style={{ width: from * TILE, flex: "none" }} />
      {tiles}
      <div style={{ width: (laid.length - to) * TILE, flex: "none" }} />
    </div>
  );
}
