// What the rough-cut strip and the clip bin show, worked out from the scenes and shots: match
// percentages, weak matches, the freeze badge of a narration longer than its shot, and the
// window of rows or cards that a long list draws.
import type { Shot } from "../bridge/types";
import type { Scene } from "./project";

/** A chosen shot scoring below this is a weak match that the user should review. */
export const WEAK_SCORE = 0.78;
/** A narration longer than its shot by more than this holds the shot's last frame. */
export const FREEZE_MARGIN = 0.05;

export const chosenShot = (s: Scene): Shot | null => s.picks[s.chosen] ?? null;

export const shotLen = (s: Shot) => Math.max(0.1, s.end - s.start);

const scoreOf = (s: Shot) => (typeof s.score === "number" && Number.isFinite(s.score) ? s.score : 0);

/** The chosen shot's match against the best pick of all scenes, at least 1 %; 0 without a shot. */
export function matchPct(shot: Shot | null, top: number): number {
  if (!shot) return 0;
  return Math.max(1, Math.round((scoreOf(shot) / top) * 100));
}

/** A candidate's percentage for its tooltip (no floor). */
export const pickPct = (shot: Shot, top: number) => Math.round((scoreOf(shot) / top) * 100);

/** Weak is the shot's own score, not its percentage. */
export const isWeak = (shot: Shot | null) => shot !== null && scoreOf(shot) < WEAK_SCORE;

/** The seconds (one decimal) a ready narration runs past its video shot, or null. */
export function freezeExcess(scene: Scene): number | null {
  const shot = chosenShot(scene);
  const n = scene.narration;
  if (!shot || shot.kind !== "clip" || !n || n.status !== "ready") return null;
  const excess = n.dur - shotLen(shot);
  return excess > FREEZE_MARGIN ? Math.round(excess * 10) / 10 : null;
}

export const canMoveEarlier = (index: number) => index > 0;
export const canMoveLater = (index: number, count: number) => index < count - 1;

/** Scene number: position + 1, at least two digits. */
export const sceneNumber = (index: number) => String(index + 1).padStart(2, "0");

/** The items of a list of equal-sized rows or cards that lie in (or near) the visible part. */
export function visibleRange(scroll: number, viewport: number, itemSize: number, count: number, overscan = 4): { from: number; to: number } {
  if (count <= 0 || itemSize <= 0) return { from: 0, to: 0 };
  const view = viewport > 0 ? viewport : itemSize * 12;
  const inView = Math.ceil(view / itemSize);
  const to = Math.min(count, Math.ceil((Math.max(0, scroll) + view) / itemSize) + overscan);
  // A scroll position past the end (the list just got shorter) still draws the last items.
  const from = Math.max(0, Math.min(Math.floor(Math.max(0, scroll) / itemSize) - overscan, to - inView - overscan));
  return { from, to };
}
