// The preview overlay's match range and loop rules.
import type { PreviewRecord } from "../theme/format";

export interface Range {
  start: number;
  end: number;
}

/** The matching stretch of a video record: at least one second, inside the file once its
 * duration d is known (0 = not known yet). */
export function matchRange(rec: PreviewRecord | null, d: number): Range | null {
  if (!rec || rec.kind !== "clip" || rec.start === undefined || rec.end === undefined) return null;
  const end = Math.max(rec.end, rec.start + 1);
  if (!(d > 0)) return { start: rec.start, end };
  return { start: Math.min(rec.start, Math.max(0, d - 1)), end: Math.min(d, end) };
}

/** Where the loop jumps back: a range ending at the file's end turns 0.3 s early so the video
 * never ends inside the loop. */
export function loopPoint(r: Range, d: number): number {
  const margin = d > 0 && r.end >= d - 0.05 ? 0.3 : 0;
  return r.end - margin;
}

/** A seek by the user more than 0.3 s outside the range leaves the loop. */
export const leftRange = (r: Range, t: number) => t < r.start - 0.3 || t > r.end + 0.3;

export const position = (t: number, d: number) => (d > 0 ? Math.min(100, Math.max(0, (t / d) * 100)) : 0);
