// One card of the grid: thumbnail, hover scrubbing, score and file-state badges, the text that
// matched, selection mark and length.
import { AlertTriangle, Check, CloudOff, Image as ImageIcon, Play, Quote, ScanText, Sparkles } from "lucide-react";
import { memo, useEffect, useRef, useState, type MouseEvent } from "react";
import { isDesktop, mediaUrl } from "../bridge/bridge";
import { getFrames } from "../bridge/commands";
import { useTranslator } from "../store/StoreProvider";
import { formatClock } from "../theme/format";
import { matchLine, nearestFrame, scrubTimecode, type Card } from "./cards";
import { placeholderImage } from "./sample";
import { useReleasedMedia } from "../shell/mediaElement";

type Frame = { t: number; thumb: string };

export const ResultCard = memo(function ResultCard({
  card,
  searching,
  selected,
  onSelect,
  onPreview,
  onPointerDown,
  tabIndex = -1,
}: {
  card: Card;
  searching: boolean;
  selected: boolean;
  onSelect: (id: string, additive: boolean) => void;
  onPreview: (card: Card) => void;
  onPointerDown?: (e: React.PointerEvent) => void;
  /** 0 for the one card of the grid that Tab reaches; arrow keys move between the others. */
  tabIndex?: number;
}) {
  const t = useTranslator();
  const [hover, setHover] = useState(false);
  const [p, setP] = useState(0.5);
  const [frames, setFrames] = useState<Frame[] | null>(null);
  const asked = useRef(false);
  const [useFile, setUseFile] = useState(false);
  const [videoRef, attachVideo] = useReleasedMedia<HTMLVideoElement>();
  const seekFrame = useRef(0);
  const pRef = useRef(0.5);

  const isClip = card.kind === "clip";
  const start = card.result ? card.result.start : 0;
  const dur = card.dur;
  const realScrub = isDesktop() && !!card.path && isClip;

  useEffect(() => () => cancelAnimationFrame(seekFrame.current), []);

  const seekVideo = () => {
    const v = videoRef.current;
    if (!v) return;
    const d = dur && dur > 0 ? dur : Number.isFinite(v.duration) ? v.duration : 0;
    if (d > 0) v.currentTime = start + Math.min(0.999, pRef.current) * d;
  };

  const onEnter = () => {
    setHover(true);
    if (realScrub && !asked.current) {
      asked.current = true;
      getFrames(card.path as string).then(
        (f) => setFrames(Array.isArray(f) ? f : []),
        () => setFrames([]),
      );
    }
  };
  const onMove = (e: MouseEvent<HTMLButtonElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    const f = r.width > 0 ? Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)) : 0.5;
    pRef.current = f;
    setP(f);
    if (frames && frames.length === 0) {
      cancelAnimationFrame(seekFrame.current);
      seekFrame.current = requestAnimationFrame(seekVideo);
    }
  };

  const thumbSrc = useFile && card.path ? mediaUrl(card.path) : card.thumb ? mediaUrl(card.thumb) : placeholderImage(card.id, 480, 320);
  const dimmed = searching && !!card.dim;
  const scrubT = start + p * (dur && dur > 0 ? dur : 1);
  const frame = hover && realScrub && frames && frames.length > 0 ? nearestFrame(frames, scrubT) : null;
  const fakeShift = hover && isClip && !realScrub;
  const line = matchLine(card.result);

  return (
    <button
      type="button"
      className="rc transition"
      data-card-id={card.id}
      data-selected={selected}
      data-dimmed={dimmed}
      data-missing={!!card.missing}
      data-offline={!card.missing && !!card.offline}
      data-hover={hover}
      aria-pressed={selected}
      tabIndex={tabIndex}
      onMouseEnter={onEnter}
      onMouseLeave={() => setHover(false)}
      onMouseMove={onMove}
      onClick={(e) => onSelect(card.id, e.ctrlKey || e.metaKey || e.shiftKey)}
      onDoubleClick={() => onPreview(card)}
      onKeyDown={(e) => {
        // Space shows the card large; Enter (the button's own click) selects it.
        if (e.key === " ") {
          e.preventDefault();
          e.stopPropagation();
          if (!e.repeat) onPreview(card);
        }
      }}
      onKeyUp={(e) => {
        if (e.key === " ") e.preventDefault();
      }}
      onPointerDown={onPointerDown}
    >
      {thumbSrc ? (
        <img
          className="rc-thumb"
          src={thumbSrc}
          alt=""
          loading="lazy"
          decoding="async"
          draggable={false}
          style={fakeShift ? { transform: `scale(1.06) translateX(${(p - 0.5) * -14}px)` } : undefined}
          onError={() => {
            if (!isClip && card.path && !useFile) setUseFile(true);
          }}
        />
      ) : null}
      {frame ? <img className="rc-scrub" src={mediaUrl(frame.thumb)} alt="" draggable={false} /> : null}
      {hover && realScrub && frames && frames.length === 0 ? (
        <video
          ref={attachVideo}
          className="rc-scrub"
          src={mediaUrl(card.path as string)}
          muted
          preload="metadata"
          onLoadedMetadata={seekVideo}
        />
      ) : null}
      <span className="rc-vignette" />
      {hover && isClip ? <span className="rc-line" style={{ left: `${p * 100}%` }} /> : null}
      {card.missing ? (
        <span className="rc-badge rc-missing">
          <AlertTriangle size={11} />
          {t("library.missing")}
        </span>
      ) : card.offline ? (
        <span className="rc-badge rc-offline">
          <CloudOff size={11} />
          {t("library.offline")}
        </span>
      ) : searching && card.pct !== undefined && !card.dim ? (
        <span className="rc-badge rc-pct tabular" aria-hidden="true">
          {card.pct}%
        </span>
      ) : null}
      <span className="rc-check" aria-hidden="true">
        <Check size={12} strokeWidth={3} />
      </span>
      <span className="rc-name">{card.name}</span>
      {!hover && line ? (
        <span className="rc-chip" aria-hidden="true">
          {line.kind === "speech" ? <Quote size={11} /> : line.kind === "onscreen" ? <ScanText size={11} /> : <Sparkles size={11} />}
          <span className="rc-chip-text">{line.text}</span>
        </span>
      ) : null}
      {hover && isClip && dur ? <span className="rc-tc mono" aria-hidden="true">{scrubTimecode(dur * Math.min(0.999, p))}</span> : null}
      <span className="rc-len tabular" aria-hidden="true">
        {isClip && dur ? (
          <>
            <Play size={10} fill="currentColor" />
            {formatClock(dur)}
          </>
        ) : (
          <ImageIcon size={11} />
        )}
      </span>
    </button>
  );
});
