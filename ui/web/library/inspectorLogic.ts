// Pure rules of the inspector: titles, rating, tags, locations and multi-selection actions.
import type { PlaceEntry } from "../bridge/types";
import { placeLabel } from "../bridge/commands";
import type { Card } from "./cards";

export function fileName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? "";
}

export function baseName(path: string): string {
  const f = fileName(path);
  const dot = f.lastIndexOf(".");
  return dot > 0 ? f.slice(0, dot) : f;
}

/** The custom title to store after editing, or null when nothing changes. Leaving the text the
 * field started with changes nothing; typing the base name or the file name, or clearing the
 * field, removes the custom title. */
export function committedTitle(text: string, path: string, current: string | undefined, shown?: string): string | null {
  const trimmed = text.trim();
  if (shown !== undefined && trimmed === shown.trim()) return null;
  const next = trimmed === baseName(path) || trimmed === fileName(path) ? "" : trimmed;
  return next === (current ?? "") ? null : next;
}

export const nextRating = (rating: number, star: number) => (rating === star ? 0 : star);

/** The tag list after adding `text`, or null when nothing is added. */
export function withTag(tags: readonly string[], text: string): string[] | null {
  const t = text.trim();
  if (!t || tags.includes(t)) return null;
  return [...tags, t];
}

export function locationText(entry: PlaceEntry | undefined): string {
  if (!entry) return "";
  const label = placeLabel(entry.place, true);
  return label || `${entry.lat.toFixed(4)}, ${entry.lon.toFixed(4)}`;
}

const distinct = (cards: readonly Card[]) => Array.from(new Set(cards.map((c) => c.path).filter((p): p is string => !!p)));

/** Paths of a multi-selection for removal (all with a path) and for the Recycle Bin (present and online). */
export function multiPaths(cards: readonly Card[]): { remove: string[]; trash: string[] } {
  return { remove: distinct(cards), trash: distinct(cards.filter((c) => !c.missing && !c.offline)) };
}
