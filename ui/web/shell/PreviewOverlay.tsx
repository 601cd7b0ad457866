// Shows the store's preview record large: a photo, or a video that loops its matching stretch
// until the user asks for the whole file.
import { Film, Loader2, Repeat, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { mediaUrl } from "../bridge/bridge";
import { usePlaybackSource } from "../editor/playback";
import { useStore, useTranslator } from "../store/StoreProvider";
import { formatClock } from "../theme/format";
import { useReleasedMedia } from "./mediaElement";
import { leftRange, loopPoint, matchRange, position } from "./previewLogic";

export function PreviewOverlay() {
  const { preview, setPreview } = useStore();
  const t = useTranslator();
  const isClip = !!preview && preview.kind === "clip";
  const play = usePlaybackSource(isClip && preview ? preview.path : null);
  const [whole, setWhole] = useState(false);
  const [dur, setDur] = useState(0);
  const [now, setNow] = useState(0);
  const ownSeek = useRef(false);
  const [video, attachVideo] = useReleasedMedia<HTMLVideoElement>();

  useEffect(() => {
    setWhole(false);
    setDur(0);
    setNow(0);
  }, [preview?.path, preview?.start]);

  useEffect(() => {
    if (!preview) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" || e.key === " " || e.code === "Space") {
        e.preventDefault();
        e.stopPropagation();
        setPreview(null);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [preview, setPreview]);

  if (!preview) return null;

  const range = matchRange(preview, dur);
  const looping = !!range && !whole;
  const seek = (time: number) => {
    const v = video.current;
    if (!v) return;
    ownSeek.current = true;
    try {
      v.currentTime = time;
    } catch {
      // a video without media yet refuses the seek
    }
  };
  const close = () => setPreview(null);
  const showVideo = isClip && !!play.src && !play.failed;

  return (
    <div className="pv" onClick={close}>
      <button type="button" className="pv-close" aria-label="×" onClick={close}>
        <X size={18} />
      </button>
      <div className="pv-box" onClick={(e) => e.stopPropagation()}>
        {!isClip ? (
          <img className="pv-img" src={mediaUrl(preview.path)} alt={preview.name} />
        ) : showVideo ? (
          <video
            key={play.src}
            ref={attachVideo}
            className="pv-video"
            src={play.src as string}
            controls
            autoPlay
            loop={!looping}
            onError={play.onError}
            onLoadedMetadata={(e) => {
              play.onLoadedMetadata(e);
              const d = e.currentTarget.duration;
              const finite = Number.isFinite(d);
              if (finite) setDur(d);
              const r = matchRange(preview, finite ? d : 0);
              if (r) seek(finite ? Math.min(r.start, Math.max(0, d - 1)) : r.start);
            }}
            onTimeUpdate={(e) => {
              const time = e.currentTarget.currentTime;
              setNow(time);
              if (looping && range && time >= loopPoint(range, dur)) seek(range.start);
            }}
            onEnded={(e) => {
              if (!looping || !range) return;
              e.currentTarget.play().catch(() => {});
              seek(range.start);
            }}
            onSeeked={(e) => {
              if (ownSeek.current) {
                ownSeek.current = false;
                return;
              }
              if (looping && range && leftRange(range, e.currentTarget.currentTime)) setWhole(true);
            }}
          />
        ) : (
          <div className="pv-wait">
            {play.failed ? (
              t("preview.unplayable")
            ) : (
              <>
                <Loader2 size={20} className="animate-spin" />
                {play.pct !== null ? t("preview.convertingPct", { pct: play.pct }) : t("preview.preparing")}
              </>
            )}
          </div>
        )}
        {showVideo && range ? (
          <div className="pv-bar">
            <div
              className="pv-track"
              onClick={(e) => {
                const v = video.current;
                if (!v || !(dur > 0)) return;
                const r = e.currentTarget.getBoundingClientRect();
                v.currentTime = ((e.clientX - r.left) / r.width) * dur;
              }}
            >
              <div
                className="pv-range"
                style={{ left: position(range.start, dur) + "%", width: `max(3px, ${position(range.end, dur) - position(range.start, dur)}%)` }}
              />
              <div className="pv-now" style={{ left: position(now, dur) + "%" }} />
            </div>
            <div className="pv-modes">
              <button type="button" className="pv-btn" onClick={() => seek(range.start)}>
                {t("preview.match", { from: formatClock(range.start), to: formatClock(range.end) })}
              </button>
              <button
                type="button"
                className="pv-btn"
                onClick={() => {
                  if (whole) seek(range.start);
                  setWhole(!whole);
                }}
              >
                {looping ? <Film size={13} /> : <Repeat size={13} />}
                {t(looping ? "preview.playWhole" : "preview.loopMatch")}
              </button>
            </div>
          </div>
        ) : null}
        {preview.hint ? <p className="pv-hint">"{preview.hint}"</p> : null}
        <div className="pv-name">{preview.name}</div>
      </div>
    </div>
  );
}
