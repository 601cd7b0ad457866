// Chooses how a video plays: the file itself, or a playback copy that the back end converts on
// demand once direct playback failed. Conversions are shared between users of one path and
// cancelled 500 ms after the last user leaves.
import { useCallback, useEffect, useState, type SyntheticEvent } from "react";
import { isDesktop, mediaUrl, unsubscribe } from "../bridge/bridge";
import { cancelPreview, isCancelledPreview, previewProxy } from "../bridge/commands";
import { onPreviewProgress } from "../bridge/events";

export const RELEASE_MS = 500;

export interface ProxyDeps {
  convert: (path: string) => Promise<string>;
  cancel: (path: string) => Promise<void>;
  url: (path: string) => string;
  later: (fn: () => void, ms: number) => void;
}

export function createProxyShare(deps: ProxyDeps) {
  const needProxy = new Set<string>();
  const ready = new Map<string, string>();
  const inFlight = new Map<string, { answer: Promise<string>; users: number }>();

  const take = (path: string): Promise<string> => {
    let entry = inFlight.get(path);
    if (!entry) {
      const answer = deps.convert(path).then((file) => {
        const url = deps.url(file);
        ready.set(path, url);
        return url;
      });
      const e = { answer, users: 0 };
      entry = e;
      inFlight.set(path, e);
      const leave = () => {
        if (inFlight.get(path) === e) inFlight.delete(path);
      };
      answer.then(leave, leave);
    }
    entry.users++;
    return entry.answer;
  };

  const release = (path: string) => {
    const entry = inFlight.get(path);
    if (!entry) return;
    entry.users--;
    deps.later(() => {
      if (inFlight.get(path) === entry && entry.users <= 0) {
        inFlight.delete(path);
        deps.cancel(path).catch(() => {});
      }
    }, RELEASE_MS);
  };

  return { needProxy, ready, inFlight, take, release };
}

const shared = createProxyShare({
  convert: previewProxy,
  cancel: cancelPreview,
  url: mediaUrl,
  later: (fn, ms) => void setTimeout(fn, ms),
});

export interface PlaybackSource {
  src: string | null;
  converting: boolean;
  pct: number | null;
  failed: boolean;
  onError: () => void;
  onLoadedMetadata: (e: SyntheticEvent<HTMLVideoElement>) => void;
}

export function usePlaybackSource(path: string | null): PlaybackSource {
  const desk = isDesktop();
  const [asked, setAsked] = useState<{ path: string | null; on: boolean }>({ path, on: false });
  const [proxy, setProxy] = useState<{ path: string; url: string } | null>(null);
  const [progress, setProgress] = useState<{ path: string; pct: number } | null>(null);
  const [failedPath, setFailedPath] = useState<string | null>(null);

  const askedHere = asked.path === path && asked.on;
  const readyUrl = path ? shared.ready.get(path) ?? (proxy && proxy.path === path ? proxy.url : undefined) : undefined;
  const needs = desk && !!path && (askedHere || shared.needProxy.has(path) || shared.ready.has(path));
  const failed = !!path && failedPath === path;

  useEffect(() => {
    if (!needs || !path || shared.ready.has(path)) return;
    let live = true;
    const sub = onPreviewProgress((p) => {
      if (live && p && p.path === path) setProgress({ path, pct: p.pct });
    });
    shared.take(path).then(
      (url) => live && setProxy({ path, url }),
      (e) => {
        if (live && !isCancelledPreview(e)) setFailedPath(path);
      },
    );
    return () => {
      live = false;
      unsubscribe(sub);
      shared.release(path);
    };
  }, [needs, path]);

  const src = !path ? null : needs ? readyUrl ?? null : mediaUrl(path);

  const onError = useCallback(() => {
    if (!path || !desk) return;
    if (readyUrl && src === readyUrl) setFailedPath(path);
    else if (!needs) {
      shared.needProxy.add(path);
      setAsked({ path, on: true });
    }
  }, [path, desk, readyUrl, src, needs]);

  const onLoadedMetadata = useCallback(
    (e: SyntheticEvent<HTMLVideoElement>) => {
      if (e.currentTarget.videoWidth === 0) onError();
    },
    [onError],
  );

  return {
    src,
    converting: needs && !readyUrl && !failed,
    pct: progress && progress.path === path ? progress.pct : null,
    failed,
    onError,
    onLoadedMetadata,
  };
}

/** The shared unit under its own name; a React hook, so it is called like one. */
export const playbackSource = usePlaybackSource;
