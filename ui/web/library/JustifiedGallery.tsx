// Justified rows, drawn virtually: only the rows near the visible area exist in the page. While
// the grid is scrolled fast (a scrollbar drag passes thousands of pixels a frame) the rows are
// drawn as plain placeholders of the cards' size: building, laying out and decoding cards that
// are seen for one frame made such a scroll run at a few frames a second.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent, type ReactNode } from "react";
import { FAST_AFTER, FAST_BAND, fastFrames, moveInGrid, packRows, SETTLE_MS, visibleRows } from "./gallery";

/** What a drawn item needs to take part in the grid's keyboard movement. */
export interface GridNav {
  tabIndex: number;
}

function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const oy = getComputedStyle(p).overflowY;
    if (oy === "auto" || oy === "scroll") return p;
  }
  return null;
}

export function JustifiedGallery<T extends { id: string; ratio: number }>({
  items,
  targetHeight,
  gap = 8,
  render,
}: {
  items: readonly T[];
  targetHeight: number;
  gap?: number;
  render: (item: T, size: { w: number; h: number }, nav: GridNav) => ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  // The one item Tab reaches (a roving place); arrow keys move it and the focus with it.
  const [active, setActive] = useState(0);
  const pendingFocus = useRef<number | null>(null);
  const [width, setWidth] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });
  const [fast, setFast] = useState(false);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    setWidth(el.clientWidth);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const box = scrollParent(el);
    let frame = 0;
    let lastTop: number | null = null;
    let fastRun = 0;
    let settle = 0;
    const measure = () => {
      frame = 0;
      const g = el.getBoundingClientRect().top;
      const top = box ? box.getBoundingClientRect().top - g : -g;
      const height = box ? box.clientHeight : window.innerHeight;
      fastRun = lastTop === null ? 0 : fastFrames(fastRun, top - lastTop, height);
      lastTop = top;
      clearTimeout(settle);
      if (fastRun >= FAST_AFTER) {
        setFast(true);
        settle = window.setTimeout(() => {
          fastRun = 0;
          setFast(false);
        }, SETTLE_MS);
      } else if (fastRun === 0) {
        setFast(false);
      }
      setView((v) => (Math.abs(v.top - top) < 1 && v.height === height ? v : { top, height }));
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    const target: HTMLElement | Window = box ?? window;
    target.addEventListener("scroll", schedule, { passive: true });
    window.addEventListener("resize", schedule);
    const ro = box ? new ResizeObserver(schedule) : null;
    if (box && ro) ro.observe(box);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      clearTimeout(settle);
      target.removeEventListener("scroll", schedule);
      window.removeEventListener("resize", schedule);
      ro?.disconnect();
    };
  }, []);

  const ratios = useMemo(() => items.map((i) => i.ratio), [items]);
  const layout = useMemo(() => packRows(ratios, width, targetHeight, gap), [ratios, width, targetHeight, gap]);
  const [first, end] = visibleRows(layout.rows, view.top, view.height, fast ? FAST_BAND : undefined);

  const firstDrawn = first < end ? layout.rows[first].cells[0].index : 0;
  const lastRow = end > first ? layout.rows[end - 1] : null;
  const lastDrawn = lastRow ? lastRow.cells[lastRow.cells.length - 1].index : -1;
  const tabbable = active >= firstDrawn && active <= lastDrawn ? active : firstDrawn;

  useEffect(() => {
    const want = pendingFocus.current;
    if (want === null) return;
    const el = ref.current?.querySelector<HTMLElement>(`[data-index="${want}"] > *`);
    if (el) {
      pendingFocus.current = null;
      el.focus({ preventScroll: true });
    }
  });

  const onFocus = (e: FocusEvent<HTMLDivElement>) => {
    const cell = (e.target as HTMLElement).closest<HTMLElement>("[data-index]");
    if (cell) setActive(Number(cell.dataset.index));
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const to = moveInGrid(layout.rows, active, e.key);
    if (to === null) return;
    e.preventDefault();
    setActive(to);
    pendingFocus.current = to;
    // Bring the row into view; the band of drawn rows follows the scroll.
    const box = scrollParent(ref.current);
    const row = layout.rows.find((r) => r.cells[0].index <= to && r.cells[r.cells.length - 1].index >= to);
    if (box && row && ref.current) {
      const top = ref.current.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop + row.top;
      if (top < box.scrollTop) box.scrollTop = top - 8;
      else if (top + row.height > box.scrollTop + box.clientHeight) box.scrollTop = top + row.height - box.clientHeight + 8;
    }
  };

  const rows: ReactNode[] = [];
  for (let r = first; r < end; r++) {
    const row = layout.rows[r];
    if (fast) {
      rows.push(
        <div key={r} className="jg-row" style={{ top: row.top, height: row.height }} aria-hidden="true">
          {row.cells.map((c) => (
            <div key={c.index} className="jg-ph" style={{ left: c.x, width: c.w, height: row.height }} />
          ))}
        </div>,
      );
      continue;
    }
    rows.push(
      <div key={r} className="jg-row" style={{ top: row.top, height: row.height }}>
        {row.cells.map((c) => {
          const item = items[c.index];
          return (
            <div
              key={item.id}
              className="jg-cell"
              data-index={c.index}
              style={{ left: c.x, width: c.w, height: row.height }}
              onDragStart={(e) => e.preventDefault()}
            >
              {render(item, { w: c.w, h: row.height }, { tabIndex: c.index === tabbable ? 0 : -1 })}
            </div>
          );
        })}
      </div>,
    );
  }
  return (
    <div ref={ref} className="jg" style={{ height: layout.height }} onKeyDown={onKeyDown} onFocus={onFocus}>
      {rows}
    </div>
  );
}
