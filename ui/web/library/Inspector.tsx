// The right-hand panel of the library screen: one card in detail, or a summary of several.
import {
  AlertTriangle,
  CloudOff,
  EyeOff,
  Film,
  FolderOpen,
  Play,
  Sparkles,
  Star,
  Trash2,
  X,
} from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { askConfirm, isDesktop, mediaUrl, showMessage } from "../bridge/bridge";
import { analyzeItem, formatRecordedDate, getItemMeta, recordedDate, revealItem, setItemMeta } from "../bridge/commands";
import type { RecordedDate } from "../bridge/types";
import { useStore, useTranslator } from "../store/StoreProvider";
import { platformSuffix } from "../text/translate";
import { Button, HoverTooltip, Skeleton } from "../theme/controls";
import { formatClock } from "../theme/format";
import type { Card } from "./cards";
import { baseName, committedTitle, fileName, locationText, multiPaths, nextRating, withTag } from "./inspectorLogic";
import { placeholderImage, SAMPLE_ANALYSIS } from "./sample";

interface Analysis {
  tags: string[] | null;
  colors: string[] | null;
  description: string;
  scenes: { t: number; text: string }[];
  onscreen: { t: number; text: string }[];
}
const noAnalysis: Analysis = { tags: null, colors: null, description: "", scenes: [], onscreen: [] };

function Label({ children, spark }: { children: string; spark?: boolean }) {
  return (
    <div className="in-label">
      {spark ? <Sparkles size={10} /> : null}
      {children}
    </div>
  );
}

function thumbOf(c: Card, w: number, h: number) {
  return c.thumb ? mediaUrl(c.thumb) : placeholderImage(c.id, w, h);
}

function Single({ card, onPreview, onSend }: { card: Card; onPreview: (c: Card) => void; onSend: (c: Card[]) => void }) {
  const s = useStore();
  const t = useTranslator();
  const desk = isDesktop();
  const item = card.item;
  const path = card.path;
  const custom = path ? s.titles[path] : undefined;
  const [analysis, setAnalysis] = useState<Analysis>(noAnalysis);
  const [analysing, setAnalysing] = useState(false);
  const [myTags, setMyTags] = useState<string[]>([]);
  const [rating, setRating] = useState(0);
  const [recorded, setRecorded] = useState<RecordedDate | null>(null);
  const [newTag, setNewTag] = useState<string | null>(null);
  const [titleText, setTitleText] = useState(custom || card.name);
  const itemKey = item ? item.id : null;

  useEffect(() => setTitleText(custom || card.name), [card.id, custom, card.name]);
  useEffect(() => setNewTag(null), [card.id]);

  useEffect(() => {
    let live = true;
    setAnalysis(noAnalysis);
    setAnalysing(false);
    if (desk && item && item.thumb) {
      setAnalysing(true);
      analyzeItem(item.thumb, item.path).then(
        (a) => {
          if (!live) return;
          setAnalysis({
            tags: a?.tags ?? [],
            colors: a?.colors ?? [],
            description: a?.description ?? "",
            scenes: a?.scenes ?? [],
            onscreen: a?.onscreen ?? [],
          });
          setAnalysing(false);
        },
        () => live && setAnalysing(false),
      );
    }
    if (!desk) {
      setMyTags(item ? SAMPLE_ANALYSIS.myTags.slice() : []);
      setRating(item ? SAMPLE_ANALYSIS.rating : 0);
    } else if (!item || !item.path) {
      setMyTags([]);
      setRating(0);
    } else {
      setMyTags([]);
      setRating(0);
      getItemMeta(item.path).then(
        (m) => {
          if (!live) return;
          setMyTags(Array.isArray(m?.tags) ? m.tags : []);
          setRating(typeof m?.rating === "number" ? m.rating : 0);
        },
        () => {},
      );
    }
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [itemKey]);

  useEffect(() => {
    let live = true;
    setRecorded(null);
    if (desk && path && !card.missing && !card.offline) {
      recordedDate(path, card.kind === "image" ? "image" : "clip").then(
        (r) => live && setRecorded(r ?? null),
        () => {},
      );
    }
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path]);

  const save = (tags: string[], r: number) => {
    if (desk && item && item.path) setItemMeta(item.path, tags, r).catch(() => {});
  };
  const addTag = () => {
    const next = item && newTag !== null ? withTag(myTags, newTag) : null;
    setNewTag(null);
    if (!next) return;
    setMyTags(next);
    save(next, rating);
  };

  const tags = analysis.tags ?? (!desk ? SAMPLE_ANALYSIS.tags : null);
  const colors = analysis.colors ?? (!desk ? SAMPLE_ANALYSIS.colors : null);
  const isClip = card.kind === "clip";
  const dateText = formatRecordedDate(recorded, s.lang);
  const place = path ? s.places.find((p) => p.path === path) : undefined;
  const readOnly = !path || !desk;
  const quoted = '"' + card.name + '"';

  return (
    <>
      <button type="button" className="in-preview" onClick={() => onPreview(card)}>
        {thumbOf(card, 600, 400) ? <img src={thumbOf(card, 600, 400)} alt="" draggable={false} /> : null}
        <span className="in-format">{item ? item.format : isClip ? "VIDEO" : "IMG"}</span>
        {isClip ? (
          <span className="in-play transition">
            <Play size={18} fill="currentColor" />
          </span>
        ) : null}
      </button>
      {card.missing ? (
        <div className="in-box in-box-rose">
          <div className="in-box-title">
            <AlertTriangle size={14} />
            {t("library.missingTitle")}
          </div>
          <div className="in-box-text">{t("library.missingHint")}</div>
          <Button size="sm" className="lv-rose" onClick={() => path && void s.removeItems([path], false)}>
            <Trash2 size={13} />
            {t("library.removeFromLibrary")}
          </Button>
        </div>
      ) : card.offline ? (
        <div className="in-box">
          <div className="in-box-title">
            <CloudOff size={14} />
            {t("library.offlineTitle")}
          </div>
          <div className="in-box-text">{t("library.offlineHint")}</div>
        </div>
      ) : null}
      <input
        className="in-title"
        aria-label={t("files.titleHint")}
        value={titleText}
        readOnly={readOnly}
        placeholder={path ? baseName(path) : ""}
        title={t("files.titleHint")}
        onChange={(e) => setTitleText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") e.currentTarget.blur();
          else if (e.key === "Escape") {
            setTitleText(custom || card.name);
            const el = e.currentTarget;
            requestAnimationFrame(() => el.blur());
          }
        }}
        onBlur={(e) => {
          if (!path || readOnly) return;
          const next = committedTitle(e.currentTarget.value, path, custom, custom || card.name);
          if (next !== null) void s.setTitle(path, next);
        }}
      />
      {custom && path ? (
        <div className="in-file" title={fileName(path)}>
          {t("files.fileName")}: {fileName(path)}
        </div>
      ) : null}
      {item ? (
        <div className="in-stars">
          {[1, 2, 3, 4, 5].map((k) => (
            <button
              key={k}
              type="button"
              className="in-star transition"
              data-on={k <= rating}
              aria-label={String(k)}
              onClick={() => {
                const r = nextRating(rating, k);
                setRating(r);
                save(myTags, r);
              }}
            >
              <Star size={16} fill={k <= rating ? "#fbbf24" : "none"} />
            </button>
          ))}
        </div>
      ) : null}
      {(tags && tags.length > 0) || analysing ? (
        <section>
          <Label spark>{t("inspector.aiTags")}</Label>
          <div className="in-pills">
            {analysing && !(tags && tags.length)
              ? [44, 66, 52, 72, 40, 58].map((w, i) => <Skeleton key={i} className="in-pill-sk" style={{ width: w }} />)
              : (tags ?? []).map((tg) => (
                  <span key={tg} className="in-pill">
                    {tg}
                  </span>
                ))}
          </div>
        </section>
      ) : null}
      {analysis.description || analysing ? (
        <section>
          <Label>{t("inspector.description")}</Label>
          {analysing && !analysis.description ? (
            <>
              <Skeleton className="in-line-sk" />
              <Skeleton className="in-line-sk" style={{ width: "80%" }} />
            </>
          ) : analysis.scenes.length > 1 ? (
            <ol className="in-scenes">
              {analysis.scenes.map((sc, i) => (
                <li key={i}>
                  <span className="mono">{formatClock(sc.t)}</span>
                  <span>{sc.text}</span>
                </li>
              ))}
            </ol>
          ) : (
            <p className="in-desc">{analysis.description}</p>
          )}
        </section>
      ) : null}
      {analysis.onscreen.length > 0 ? (
        <section>
          <Label>{t("inspector.onscreen")}</Label>
          <ul className="in-scenes in-onscreen">
            {analysis.onscreen.map((o, i) => (
              <li key={i}>
                {isClip ? <span className="mono">{formatClock(o.t)}</span> : null}
                <span>{o.text}</span>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {(colors && colors.length > 0) || analysing ? (
        <section>
          <Label>{t("inspector.dominant")}</Label>
          <div className="in-colors">
            {analysing && !(colors && colors.length)
              ? [0, 1, 2, 3, 4].map((i) => <Skeleton key={i} className="in-color" />)
              : (colors ?? []).map((c, i) => (
                  <HoverTooltip key={i} label={c.toUpperCase()} className="in-color-wrap">
                    <span className="in-color" style={{ background: /^#[0-9a-fA-F]{3,8}$|^rgb/.test(c) ? c : undefined }} />
                  </HoverTooltip>
                ))}
          </div>
        </section>
      ) : null}
      {item ? (
        <section>
          <Label>{t("inspector.myTags")}</Label>
          <div className="in-pills">
            {myTags.map((tg) => (
              <span key={tg} className="in-mytag">
                {tg}
                <button
                  type="button"
                  aria-label={t("inspector.removeTag", { tag: tg })}
                  onClick={() => {
                    const next = myTags.filter((x) => x !== tg);
                    setMyTags(next);
                    save(next, rating);
                  }}
                >
                  <X size={10} />
                </button>
              </span>
            ))}
            {newTag !== null ? (
              <input
                className="in-tag-input"
                autoFocus
                value={newTag}
                placeholder={t("inspector.addTagPrompt")}
                onChange={(e) => setNewTag(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") addTag();
                  else if (e.key === "Escape") setNewTag(null);
                }}
                onBlur={addTag}
              />
            ) : (
              <button type="button" className="in-addtag" onClick={() => setNewTag("")}>
                {t("inspector.addTag")}
              </button>
            )}
          </div>
        </section>
      ) : null}
      <section>
        <Label>{t("inspector.info")}</Label>
        <dl className="in-info">
          {dateText ? (
            <div>
              <dt>{t(recorded?.source === "camera" ? "files.recorded" : "files.created")}</dt>
              <dd>{dateText}</dd>
            </div>
          ) : null}
          <div>
            <dt>{t("inspector.type")}</dt>
            <dd>{t(card.kind === "image" ? "inspector.image" : "inspector.videoClip")}</dd>
          </div>
          {item ? (
            <div>
              <dt>{t("inspector.dimensions")}</dt>
              <dd className="tabular">{item.w + " × " + item.h}</dd>
            </div>
          ) : null}
          {isClip && card.dur ? (
            <div>
              <dt>{t("inspector.duration")}</dt>
              <dd className="tabular">{formatClock(card.dur)}</dd>
            </div>
          ) : null}
          {item ? (
            <>
              <div>
                <dt>{t("inspector.format")}</dt>
                <dd>{item.format}</dd>
              </div>
              <div>
                <dt>{t("inspector.size")}</dt>
                <dd>{item.size}</dd>
              </div>
            </>
          ) : null}
          {place ? (
            <div>
              <dt>{t("places.location")}</dt>
              <dd>{locationText(place)}</dd>
            </div>
          ) : null}
        </dl>
      </section>
      <Button variant="primary" className="in-wide" onClick={() => onSend([card])}>
        <Play size={13} />
        {t("common.sendToEditor")}
      </Button>
      {path && !card.missing ? (
        <div className="in-actions">
          <Button
            className="in-wide"
            disabled={!desk || !!card.offline}
            onClick={() => revealItem(path).catch((e) => void showMessage(String(e)))}
          >
            <FolderOpen size={13} />
            {t("files.reveal." + platformSuffix)}
          </Button>
          <Button
            className="in-wide"
            disabled={!desk}
            onClick={() =>
              void askConfirm(t("files.confirmRemove", { name: quoted })).then((yes) => {
                if (yes) void s.removeItems([path], true);
              })
            }
          >
            <EyeOff size={13} />
            {t("files.remove")}
          </Button>
          <Button
            className="in-wide lv-rose"
            disabled={!desk || !!card.offline}
            onClick={() =>
              void askConfirm(t("files.confirmTrash." + platformSuffix, { name: quoted })).then((yes) => {
                if (yes) void s.trashItems([path]);
              })
            }
          >
            <Trash2 size={13} />
            {t("files.trash." + platformSuffix)}
          </Button>
        </div>
      ) : null}
    </>
  );
}

function Multi({ cards, onSend }: { cards: Card[]; onSend: (c: Card[]) => void }) {
  const s = useStore();
  const t = useTranslator();
  const { remove, trash } = multiPaths(cards);
  return (
    <div className="in-multi">
      <div className="in-stack">
        {cards.slice(0, 3).map((c, i) => {
          const src = thumbOf(c, 480, 320);
          return <div key={c.id} className={"in-stack-" + i}>{src ? <img src={src} alt="" draggable={false} /> : null}</div>;
        })}
      </div>
      <div className="in-multi-n">{t("common.clipsSelected", { n: cards.length })}</div>
      <Button variant="primary" className="in-wide" onClick={() => onSend(cards)}>
        <Film size={13} />
        {t("common.sendToEditor")}
      </Button>
      {isDesktop() && remove.length > 0 ? (
        <div className="in-actions">
          <Button
            className="in-wide"
            onClick={() =>
              void askConfirm(t("files.confirmRemove", { name: t("files.nFiles", { n: remove.length }) })).then((yes) => {
                if (yes) void s.removeItems(remove, true);
              })
            }
          >
            <EyeOff size={13} />
            {t("files.remove")}
          </Button>
          <Button
            className="in-wide lv-rose"
            disabled={trash.length === 0}
            onClick={() =>
              void askConfirm(t("files.confirmTrash." + platformSuffix, { name: t("files.nFiles", { n: trash.length }) })).then(
                (yes) => {
                  if (yes) void s.trashItems(trash);
                },
              )
            }
          >
            <Trash2 size={13} />
            {t("files.trash." + platformSuffix)}
          </Button>
        </div>
      ) : null}
    </div>
  );
}

export function Inspector({
  cards,
  onPreview,
  onSend,
}: {
  cards: Card[];
  onPreview: (c: Card) => void;
  onSend: (c: Card[]) => void;
}) {
  const open = cards.length > 0;
  // While closing, the panel keeps the last single card it showed.
  const last = useRef<Card | null>(null);
  if (cards.length === 1) last.current = cards[0];
  const single = cards.length === 1 ? cards[0] : !open ? last.current : null;
  return (
    <aside className="in" data-open={open} aria-hidden={!open} inert={!open}>
      <div className="in-body">
        {cards.length > 1 ? (
          <Multi cards={cards} onSend={onSend} />
        ) : single ? (
          <Single key={single.id} card={single} onPreview={onPreview} onSend={onSend} />
        ) : null}
      </div>
    </aside>
  );
}
