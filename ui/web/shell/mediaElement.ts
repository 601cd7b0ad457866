// Media elements that let go of their resources when they leave the page.
import { useCallback, useRef } from "react";

// A removed <video> keeps its decoder, its stream from the local-file server and its decoded
// frames until the element is collected, which in a window open for hours may be long after:
// every preview opened and closed added its player to the page process. Emptying the source
// and loading ends the player at once.
export function releaseMedia(el: HTMLMediaElement): void {
  el.pause();
  el.removeAttribute("src");
  el.load();
}

/** A ref for one media element at a time: the element it held is released when React detaches
 *  it (unmounted, or replaced under a new key). Pass the callback as the element's ref. */
export function useReleasedMedia<T extends HTMLMediaElement>() {
  const ref = useRef<T | null>(null);
  const attach = useCallback((el: T | null) => {
    if (ref.current && ref.current !== el) releaseMedia(ref.current);
    ref.current = el;
  }, []);
  return [ref, attach] as const;
}
