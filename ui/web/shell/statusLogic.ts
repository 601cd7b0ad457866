// What the status bar shows, from the store and the passes' latest progress.
import type { FileProgress, Progress } from "../bridge/events";

export const SCAN_STUB_PCT = 8;

export function scanFill(p: Progress | null | undefined): number {
  return p && p.total ? Math.min(100, (p.done / p.total) * 100) : SCAN_STUB_PCT;
}

export function indexFill(p: Progress | null | undefined): number | null {
  return p && p.total ? Math.min(100, (p.done / p.total) * 100) : null;
}

/** A pass's progress after an event: finished (done reaches total, also 0 of 0) is none. */
export function passProgress<P extends Progress>(p: P | null | undefined): P | null {
  if (!p || typeof p.done !== "number" || typeof p.total !== "number") return null;
  return p.done >= p.total ? null : p;
}

export type PassId = "speech" | "caption" | "ocr" | "face";

export interface Passes {
  speech: FileProgress | null;
  caption: Progress | null;
  ocr: Progress | null;
  face: Progress | null;
}

export const PASS_ORDER: { id: PassId; key: string; event: string }[] = [
  { id: "speech", key: "status.transcribing", event: "speech-progress" },
  { id: "caption", key: "status.describing", event: "caption-progress" },
  { id: "ocr", key: "status.readingText", event: "ocr-progress" },
  { id: "face", key: "status.findingPeople", event: "face-progress" },
];

/** The count a pass shows: speech names the file being worked on (done + 1). */
export const passShown = (id: PassId, p: Progress) => (id === "speech" ? p.done + 1 : p.done);

/** Whether any work runs: the live dot pulses only then, so an idle window draws nothing. */
export const statusBusy = (scanning: boolean, indexing: boolean, passes: Passes) =>
  scanning || indexing || PASS_ORDER.some(({ id }) => passes[id] !== null);
