// The editor's monitor: the clip under the playhead in the project's frame (through the shared
// playback copy when the web view cannot play the file), framed on its crop centre when the
// clip is reframed, the subtitle line over it, a transport bar, and the film's sounds playing
// in step with the playhead.
import { Loader2, Pause, Play, SkipBack, SkipForward } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { isDesktop, mediaUrl } from "../bridge/bridge";
import { useReleasedMedia } from "../shell/mediaElement";
import { useTranslator } from "../store/StoreProvider";
import { formatClock } from "../theme/format";
import { effStyle } from "./exportRequest";
import {
  afterTimeUpdate,
  needsSeek,
  objectPosition,
  pictureBox,
  soundsAt,
  stillStep,
  subtitleLook,
  videoTarget,
  type SoundAt,
} from "./monitor";
import { usePlaybackSource } from "./playback";
import { ASPECTS, type Aspect, type AudioItem, type Scene, type SubtitleItem, type SubtitleStyle } from "./project";
import { currentSub, underPlayhead, type LaidClip } from "./timeline";

export interface MonitorProps {
  aspect: Aspect;
  laid: LaidClip[];
  total: number;
  scenes: Scene[];
  audios: AudioItem[];
  subtitles: SubtitleItem[];
  subStyle: SubtitleStyle;
  keepSourceAudio: boolean;
  playhead: number;
  playing: boolean;
  /** `fromVideo` marks a change that the video made itself, which moves no video. */
  setPlayhead: (s: number, fromVideo?: boolean) => void;
  setPlaying: (p: boolean) => void;
  /** The crop centre of a reframed clip at the playhead, or none. */
  previewCenter?: (clip: LaidClip, playhead: number) => { cx: number; cy: number } | null;
  /** The reframe badge of a clip: being computed, a centre crop, or followed automatically. */
  reframeBadge?: (clip: LaidClip) => "computing" | "center" | "auto" | null;
  /** Drawn instead of the picture (the erase box of a selected clip). */
  replacePicture?: ReactNode;
}

export function Monitor(p: MonitorProps) {
  const t = useTranslator();
  const area = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ w: 0, h: 0 });
  const clip = underPlayhead(p.laid, p.playhead);
  const isVideo = !!clip && clip.kind !== "image";
  const desk = isDesktop();
  const play = usePlaybackSource(isVideo && desk && clip ? clip.path : null);
  const [video, attachVideo] = useReleasedMedia<HTMLVideoElement>();
  const fromVideo = useRef(false);
  const latest = useRef(p.playhead);
  latest.current = p.playhead;
  const ar = ASPECTS.find((a) => a.value === p.aspect) ?? ASPECTS[0];

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const measure = () => setSize({ w: el.clientWidth, h: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const showVideo = isVideo && !!play.src && !play.failed;
  const sync = () => {
    const v = video.current;
    if (!v || !clip) return;
    const target = videoTarget(clip, p.playhead);
    if (needsSeek(v.currentTime, target)) {
      try {
        v.currentTime = target;
      } catch {
        // a refused seek changes nothing
      }
    }
  };

  // Follows the playhead, except where the video moved it itself.
  useEffect(() => {
    if (fromVideo.current) {
      fromVideo.current = false;
      return;
    }
    sync();
  }, [p.playhead, clip?.id, play.src]);

  useEffect(() => {
    const v = video.current;
    if (!v) return;
    if (p.playing) v.play().catch(() => {});
    else v.pause();
  }, [p.playing, clip?.id, play.src]);

  // A photo, or a video without a playable picture, moves the playhead on by itself.
  const still = !!clip && !showVideo;
  useEffect(() => {
    if (!p.playing || !still || !clip) return;
    const id = window.setInterval(() => {
      const next = stillStep(clip, latest.current, p.total);
      p.setPlayhead(next.playhead);
      if (next.stop) p.setPlaying(false);
    }, 100);
    return () => window.clearInterval(id);
  }, [p.playing, still, clip?.id, p.total]);

  const onTime = () => {
    const v = video.current;
    if (!v || !clip || !p.playing) return;
    const next = afterTimeUpdate(clip, v.currentTime, p.total);
    if (next.fromVideo) fromVideo.current = true;
    p.setPlayhead(next.playhead, next.fromVideo);
    if (next.stop) p.setPlaying(false);
  };

  const box = pictureBox(size.w, size.h, ar.w, ar.h);
  const center = clip && p.previewCenter ? p.previewCenter(clip, p.playhead) : null;
  const fit = center ? { objectFit: "cover" as const, objectPosition: objectPosition(center) } : { objectFit: "contain" as const };
  const sub = currentSub(p.subtitles, p.playhead);
  const look = sub && sub.text ? subtitleLook(effStyle(sub, p.subStyle), box.h) : null;
  const badge = clip && p.reframeBadge ? p.reframeBadge(clip) : null;
  const time = `${formatClock(p.playhead)} / ${formatClock(p.total)}`;
  const toggle = () => clip && p.setPlaying(!p.playing);

  return (
    <div className="ed-monitor">
      <div className="ed-monitor-area" ref={area}>
        {p.replacePicture ?? (
          <div className="ed-picture" style={{ width: box.w, height: box.h }} onClick={toggle} data-testid="monitor-picture">
            {clip ? (
              showVideo ? (
                <video
                  key={clip.path}
                  ref={attachVideo}
                  src={play.src ?? undefined}
                  poster={clip.thumb ? mediaUrl(clip.thumb) : undefined}
                  playsInline
                  muted={!p.keepSourceAudio}
                  style={{ ...fit, transition: "object-position 100ms linear" }}
                  onError={play.onError}
                  onLoadedMetadata={(e) => {
                    play.onLoadedMetadata(e);
                    sync();
                  }}
                  onTimeUpdate={onTime}
                />
              ) : clip.thumb ? (
                <img src={mediaUrl(clip.thumb)} alt="" style={fit} />
              ) : null
            ) : p.laid.length === 0 ? (
              <p className="ed-monitor-empty">{t("editor.emptyTimeline")}</p>
            ) : null}
            <span className="ed-monitor-time">{time}</span>
            {badge && (
              <span className={"ed-badge ed-badge-" + badge}>
                {badge === "computing" && <Loader2 size={11} className="animate-spin" aria-hidden />}
                {t(badge === "computing" ? "editor.reframe.computing" : badge === "center" ? "editor.reframe.centerBadge" : "editor.reframe.autoBadge")}
              </span>
            )}
            {look && sub && (
              <div
                className="ed-sub"
                style={{
                  fontSize: look.fontSize,
                  color: effStyle(sub, p.subStyle).color,
                  [look.top ? "top" : "bottom"]: look.edge,
                }}
              >
                <span>{sub.text}</span>
              </div>
            )}
            {clip && play.converting && (
              <span className="ed-converting">{play.pct !== null ? t("preview.convertingPct", { pct: play.pct }) : t("preview.preparing")}</span>
            )}
          </div>
        )}
      </div>
      <div className="ed-transport">
        <button type="button" aria-label={t("editor.monitor.toStart")} title={t("editor.monitor.toStart")} onClick={() => p.setPlayhead(0)}>
          <SkipBack size={15} />
        </button>
        <button type="button" className="ed-play" aria-label={t(p.playing ? "editor.monitor.pause" : "editor.monitor.play")} onClick={() => p.setPlaying(!p.playing)}>
          {p.playing ? <Pause size={16} /> : <Play size={16} />}
        </button>
        <button type="button" aria-label={t("editor.monitor.toEnd")} title={t("editor.monitor.toEnd")} onClick={() => p.setPlayhead(p.total)}>
          <SkipForward size={15} />
        </button>
        <span className="ed-transport-time">{time}</span>
      </div>
      {desk && <FilmSounds sounds={soundsAt({ laid: p.laid, scenes: p.scenes, audios: p.audios }, p.playhead)} playing={p.playing} />}
    </div>
  );
}

/** One audio element per sound of the film, moved to where the playhead says and playing
 *  while the film plays and the sound is under the playhead. */
function FilmSounds({ sounds, playing }: { sounds: SoundAt[]; playing: boolean }) {
  return (
    <div hidden>
      {sounds.map((s) => (
        <FilmSound key={s.key} sound={s} playing={playing} />
      ))}
    </div>
  );
}

function FilmSound({ sound, playing }: { sound: SoundAt; playing: boolean }) {
  const [el, attach] = useReleasedMedia<HTMLAudioElement>();
  useEffect(() => {
    const a = el.current;
    if (!a) return;
    a.volume = sound.volume;
    if (sound.position === null) {
      if (!a.paused) a.pause();
      return;
    }
    if (needsSeek(a.currentTime, sound.position) && (!playing || a.paused || Math.abs(a.currentTime - sound.position) > 0.5)) {
      try {
        a.currentTime = sound.position;
      } catch {
        // not loaded yet: the position is set again on the next change
      }
    }
    if (playing && a.paused) a.play().catch(() => {});
    if (!playing && !a.paused) a.pause();
  }, [sound.position, sound.volume, playing]);
  return <audio ref={attach} src={mediaUrl(sound.path)} preload="auto" data-sound={sound.key} />;
}
