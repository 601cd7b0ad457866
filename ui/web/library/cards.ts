// Cards of the library screen: built from search hits or library items, with their markers,
// the selection rule, and what a card hands to the editor and to the preview.
import type { LibraryItem, Shot } from "../bridge/types";
import { previewFromHit, type PreviewRecord } from "../theme/format";
import { cardPercent, isDimmed, isUnder } from "../store/searchLogic";

export interface Card {
  id: string;
  kind: string;
  ratio: number;
  name: string;
  thumb?: string;
  path?: string;
  dur?: number;
  result?: Shot;
  pct?: number;
  dim?: boolean;
  item?: LibraryItem;
  missing?: true;
  offline?: true;
}

export interface Markers {
  missingPaths: Set<string>;
  offlineSources: Set<string>;
  titles: Record<string, string>;
  /** Library names by path: a hit on a library file is named as that file's card is. */
  names?: ReadonlyMap<string, string>;
}

/** Library names by path, for naming search hits like cards. */
export function namesByPath(items: readonly LibraryItem[]): Map<string, string> {
  const m = new Map<string, string>();
  for (const i of items) if (i.path && i.name) m.set(i.path, i.name);
  return m;
}

function mark(card: Card, m: Markers): Card {
  const p = card.path;
  if (!p) return card;
  if (m.missingPaths.has(p)) card.missing = true;
  else if (m.offlineSources.size > 0) {
    for (const f of m.offlineSources) {
      if (isUnder(p, f)) {
        card.offline = true;
        break;
      }
    }
  }
  return card;
}

const orAbsent = (s: string | null | undefined) => (s ? s : undefined);

export function cardsFromHits(hits: readonly Shot[], m: Markers): Card[] {
  const first = hits[0]?.score;
  return hits.map((h) => {
    const pct = cardPercent(h.score, first);
    const card: Card = {
      id: h.id,
      kind: h.kind,
      ratio: 1.78,
      name: (h.path && (m.titles[h.path] || m.names?.get(h.path))) || h.source,
      thumb: orAbsent(h.thumb),
      path: orAbsent(h.path),
      result: h,
      pct,
      dim: isDimmed(pct),
    };
    if (h.kind === "clip") card.dur = Math.max(0.1, h.end - h.start);
    return mark(card, m);
  });
}

export function itemRatio(it: Pick<LibraryItem, "ratio" | "w" | "h">): number {
  if (it.ratio && Number.isFinite(it.ratio)) return it.ratio;
  if (it.w && it.h) return it.w / it.h;
  return 1.78;
}

export function cardsFromItems(items: readonly LibraryItem[], m: Markers): Card[] {
  return items.map((it) => {
    const card: Card = {
      id: it.id,
      kind: it.kind,
      ratio: itemRatio(it),
      name: (it.path && m.titles[it.path]) || it.name,
      thumb: orAbsent(it.thumb),
      path: orAbsent(it.path),
      item: it,
    };
    if (it.dur !== null && it.dur !== undefined) card.dur = it.dur;
    return mark(card, m);
  });
}

/** Click selection: additive toggles membership; a plain click selects the card alone, or
 * empties the selection when it is exactly that card. */
export function nextSelection(sel: readonly string[], id: string, additive: boolean): string[] {
  if (additive) return sel.includes(id) ? sel.filter((s) => s !== id) : [...sel, id];
  return sel.length === 1 && sel[0] === id ? [] : [id];
}

export function selectedCards(cards: readonly Card[], sel: readonly string[]): Card[] {
  const byId = new Map(cards.map((c) => [c.id, c]));
  const out: Card[] = [];
  for (const id of sel) {
    const c = byId.get(id);
    if (c) out.push(c);
  }
  return out;
}

export function binEntry(c: Card): Shot {
  if (c.result) return { ...c.result, source: c.name };
  return {
    id: c.id,
    path: c.path ?? "",
    source: c.name,
    thumb: c.thumb ?? "",
    start: 0,
    end: c.kind === "clip" ? c.dur || 5 : 3,
    score: 1,
    kind: c.kind,
  };
}

export function previewOf(c: Card): PreviewRecord | null {
  if (!c.path) return null;
  if (c.result) return previewFromHit({ ...c.result, path: c.path }, c.name);
  return { path: c.path, kind: c.kind, name: c.name };
}

/** The frame nearest to time t; the earlier one wins a tie. */
export function nearestFrame<F extends { t: number }>(frames: readonly F[], t: number): F | null {
  let best: F | null = null;
  let d = Infinity;
  for (const f of frames) {
    const e = Math.abs(f.t - t);
    if (e < d) {
      d = e;
      best = f;
    }
  }
  return best;
}

/** Minutes, seconds and frames at 24 per second, each two digits: 65.5 → "01:05:12". */
export function scrubTimecode(seconds: number): string {
  const s = Math.max(0, seconds);
  const whole = Math.floor(s);
  const frames = Math.floor((s - whole) * 24);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(whole / 60))}:${two(whole % 60)}:${two(frames)}`;
}

/** The one line a card shows for the text that matched, with its source. */
export function matchLine(hit: Shot | undefined): { kind: "speech" | "onscreen" | "caption"; text: string } | null {
  if (!hit) return null;
  if (hit.speech) return { kind: "speech", text: "\u201c" + hit.speech + "\u201d" };
  if (hit.onscreen) return { kind: "onscreen", text: hit.onscreen };
  if (hit.caption) return { kind: "caption", text: hit.caption };
  return null;
}
