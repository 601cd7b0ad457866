// Justified rows, drawn virtually: only the rows near the visible area exist in the page.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { packRows, visibleRows } from "./gallery";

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
  render: (item: T, size: { w: number; h: number }) => ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });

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
    const measure = () => {
      frame = 0;
      const g = el.getBoundingClientRect().top;
      const top = box ? box.getBoundingClientRect().top - g : -g;
      const height = box ? box.clientHeight : window.innerHeight;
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
      target.removeEventListener("scroll", schedule);
      window.removeEventListener("resize", schedule);
      ro?.disconnect();
    };
  }, []);

  const ratios = useMemo(() => items.map((i) => i.ratio), [items]);
  const layout = useMemo(() => packRows(ratios, width, targetHeight, gap), [ratios, width, targetHeight, gap]);
  const [first, end] = visibleRows(layout.rows, view.top, view.height);

  const rows: ReactNode[] = [];
  for (let r = first; r < end; r++) {
    const row = layout.rows[r];
    rows.push(
      <div key={r} className="jg-row" style={{ top: row.top, height: row.height }}>
        {row.cells.map((c) => {
          const item = items[c.index];
          return (
            <div
              key={item.id}
              className="jg-cell"
              style={{ left: c.x, width: c.w, height: row.height }}
              onDragStart={(e) => e.preventDefault()}
            >
              {render(item, { w: c.w, h: row.height })}
            </div>
          );
        })}
      </div>,
    );
  }
  return (
    <div ref={ref} className="jg" style={{ height: layout.height }}>
      {rows}
    </div>
  );
}
