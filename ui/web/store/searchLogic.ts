// Pure parts of the search: merging phrase hits, rescaling text hits, card percentages.
import type { Shot } from "../bridge/types";

export const MIN_QUERY = 2;
export const PHRASE_TOP_K = 48;
export const TEXT_TOP_K = 48;
export const PER_FILE = 3;
export const MAX_HITS = 60;
export const DIM_BELOW = 55;

const scoreOf = (s: Shot) => (typeof s.score === "number" && Number.isFinite(s.score) ? s.score : 0);

export function rescaleTextHits(phraseLists: Shot[][], textHits: Shot[]): Shot[] {
  let top = 0;
  for (const list of phraseLists) for (const h of list) top = Math.max(top, scoreOf(h));
  if (top === 0) top = 1;
  return textHits.map((h) => ({ ...h, score: top * (0.7 + 0.4 * scoreOf(h)) }));
}

export function mergeSearchHits(lists: Shot[][]): Shot[] {
  const byId = new Map<string, Shot>();
  for (const list of lists) {
    for (const hit of list) {
      const kept = byId.get(hit.id);
      // A Map keeps the position of an id's first appearance when its value is replaced.
      if (!kept || scoreOf(hit) > scoreOf(kept)) byId.set(hit.id, hit);
    }
  }
  const sorted = Array.from(byId.values())
    .map((h, i) => ({ h, i }))
    .sort((a, b) => scoreOf(b.h) - scoreOf(a.h) || a.i - b.i)
    .map((x) => x.h);
  const perPath = new Map<string, number>();
  const out: Shot[] = [];
  for (const h of sorted) {
    const n = perPath.get(h.path) ?? 0;
    if (n >= PER_FILE) continue;
    perPath.set(h.path, n + 1);
    out.push(h);
    if (out.length >= MAX_HITS) break;
  }
  return out;
}

/** The match percentage a result card shows, relative to the first result. */
export function cardPercent(score: number | null | undefined, firstScore: number | null | undefined): number {
  const top = typeof firstScore === "number" && firstScore !== 0 && Number.isFinite(firstScore) ? firstScore : 1;
  const s = typeof score === "number" && Number.isFinite(score) ? score : 0;
  return Math.max(1, Math.round((s / top) * 100));
}

export const isDimmed = (percent: number) => percent < DIM_BELOW;

/** A path lies under a folder when it equals it or starts with the folder and its separator. */
export function folderPrefix(folder: string): string {
  const sep = folder.includes("\\") ? "\\" : "/";
  return folder.endsWith(sep) ? folder : folder + sep;
}

export function isUnder(path: string, folder: string): boolean {
  return path === folder || path.startsWith(folderPrefix(folder));
}
