// Formatters shared by the screens.
import type { Shot } from "../bridge/types";

/** Seconds as unpadded minutes and two-digit seconds: 75.9 → "1:15", 3600 → "60:00". */
export function formatClock(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export interface PreviewRecord {
  path: string;
  kind: string;
  name: string;
  start?: number;
  end?: number;
  hint?: string;
}

export function previewFromHit(hit: Shot, name?: string): PreviewRecord {
  const rec: PreviewRecord = { path: hit.path, kind: hit.kind, name: name ?? hit.source };
  if (hit.kind === "clip" && hit.end > hit.start) {
    rec.start = hit.start;
    rec.end = hit.end;
  }
  const hint = [hit.speech, hit.onscreen, hit.caption].find((h) => typeof h === "string" && h !== "");
  if (hint !== undefined) rec.hint = hint;
  return rec;
}

/** A colour from library data, accepted only in the form #rrggbb before it reaches CSS. */
export function safeHex(value: unknown): string | null {
  return typeof value === "string" && /^#[0-9a-fA-F]{6}$/.test(value) ? value : null;
}
