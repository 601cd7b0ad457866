// Justified row packing and the band of rows a virtual gallery draws.

export interface Cell {
  index: number;
  x: number;
  w: number;
}
export interface Row {
  top: number;
  height: number;
  cells: Cell[];
}
export interface Layout {
  rows: Row[];
  height: number;
}

/** Packs ratios into rows of width `width`: each row grows until it reaches the width at
 * `target` height, then shrinks to fit; the last row keeps at most `target`. */
export function packRows(ratios: readonly number[], width: number, target: number, gap: number): Layout {
  const rows: Row[] = [];
  if (!(width > 0)) return { rows, height: 0 };
  let top = 0;
  let open: number[] = [];
  let sum = 0;
  const close = (last: boolean) => {
    const n = open.length;
    let h = (width - gap * (n - 1)) / sum;
    if (last) h = Math.min(h, target);
    let x = 0;
    const cells = open.map((index) => {
      const w = ratios[index] * h;
      const c = { index, x, w };
      x += w + gap;
      return c;
    });
    if (rows.length > 0) top += gap;
    rows.push({ top, height: h, cells });
    top += h;
    open = [];
    sum = 0;
  };
  for (let i = 0; i < ratios.length; i++) {
    open.push(i);
    sum += ratios[i];
    if (sum * target + gap * (open.length - 1) >= width) close(false);
  }
  if (open.length > 0) close(true);
  return { rows, height: top };
}

export const BAND = 1200;
/** The band while the grid is scrolled fast: the rows passed over are seen for one frame. */
export const FAST_BAND = 200;

/** The rows [first, end) that touch the band around the visible area. */
export function visibleRows(rows: readonly Row[], top: number, height: number, band = BAND): [number, number] {
  const h = height > 0 ? height : 2000;
  const start = top - band;
  const end = top + h + band;
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].top + rows[mid].height < start) lo = mid + 1;
    else hi = mid;
  }
  let last = lo;
  while (last < rows.length && rows[last].top <= end) last++;
  return [lo, last];
}

/** A scroll is fast (a scrollbar drag or a fling) once it has moved more than half the visible
 * height in each of two frames in a row; a single jump (a key, a click on the track) is not.
 * Gives the new number of fast frames in a row. */
export function fastFrames(before: number, moved: number, height: number): number {
  return height > 0 && Math.abs(moved) > height / 2 ? before + 1 : 0;
}
export const FAST_AFTER = 2;
/** How long after the last fast frame the cards are drawn again, in milliseconds. */
export const SETTLE_MS = 120;

/** The row that holds item `index` (rows hold consecutive items). */
export function rowOfIndex(rows: readonly Row[], index: number): number {
  let lo = 0;
  let hi = rows.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (rows[mid].cells[0].index <= index) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** Where a key moves the keyboard's place in the grid: left and right step through the items,
 * up and down go to the item of the row above or below nearest in x, Home and End to the ends.
 * Null for other keys, and at an edge the place stays. */
export function moveInGrid(rows: readonly Row[], index: number, key: string): number | null {
  if (rows.length === 0) return null;
  const last = rows[rows.length - 1];
  const count = last.cells[last.cells.length - 1].index + 1;
  const i = Math.min(Math.max(index, 0), count - 1);
  switch (key) {
    case "ArrowLeft":
      return Math.max(0, i - 1);
    case "ArrowRight":
      return Math.min(count - 1, i + 1);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    case "ArrowUp":
    case "ArrowDown": {
      const r = rowOfIndex(rows, i);
      const to = key === "ArrowUp" ? r - 1 : r + 1;
      if (to < 0 || to >= rows.length) return i;
      const from = rows[r].cells.find((c) => c.index === i)!;
      const mid = from.x + from.w / 2;
      let best = rows[to].cells[0];
      for (const c of rows[to].cells) {
        if (Math.abs(c.x + c.w / 2 - mid) < Math.abs(best.x + best.w / 2 - mid)) best = c;
      }
      return best.index;
    }
    default:
      return null;
  }
}
