// The visible window of a long list of equal-sized rows or cards, following the scroll
// position and size of its scrolling box; a list of thousands draws only a few dozen.
import { useCallback, useEffect, useState, type RefObject } from "react";
import { visibleRange } from "./stripLogic";

export function useWindowed(box: RefObject<HTMLElement | null>, axis: "x" | "y", itemSize: number, count: number) {
  const [view, setView] = useState({ scroll: 0, size: 0 });
  const read = useCallback(() => {
    const el = box.current;
    if (!el) return;
    const next = axis === "x" ? { scroll: el.scrollLeft, size: el.clientWidth } : { scroll: el.scrollTop, size: el.clientHeight };
    setView((v) => (v.scroll === next.scroll && v.size === next.size ? v : next));
  }, [box, axis]);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    read();
    el.addEventListener("scroll", read, { passive: true });
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(read) : null;
    ro?.observe(el);
    return () => {
      el.removeEventListener("scroll", read);
      ro?.disconnect();
    };
  }, [box, read, count]);
  return visibleRange(view.scroll, view.size, itemSize, count);
}
