// Narration lookups of a rough cut: which clip carries which scene's narration, the narration
// blocks of the timeline and the subtitle cues cut from the narration text. Only scenes whose
// narration is ready count; every laid-out clip made from a scene's chosen pick (both halves
// after a split) carries the narration at its own start.
import type { Scene } from "./project";
import type { LaidClip } from "./timeline";

export interface Cue {
  start: number;
  end: number;
  text: string;
}

export interface NarrationBlock {
  id: string;
  start: number;
  dur: number;
  label: string;
}

export const CUE_MAX_CHARS = 84;

/** Chosen pick id → its scene, for scenes with a ready narration. */
export function narrSceneByBin(scenes: Scene[]): Map<string, Scene> {
  const m = new Map<string, Scene>();
  for (const s of scenes) {
    const pick = s.picks[s.chosen];
    if (!pick || s.narration?.status !== "ready") continue;
    if (!m.has(pick.id)) m.set(pick.id, s);
  }
  return m;
}

const sceneText = (s: Scene) => (s.narrationText.trim() ? s.narrationText : s.line);

export function narrationBlocks(laid: LaidClip[], byBin: Map<string, Scene>): NarrationBlock[] {
  const out: NarrationBlock[] = [];
  for (const c of laid) {
    const s = byBin.get(c.binId);
    if (!s || !s.narration) continue;
    out.push({ id: c.id, start: c.start, dur: s.narration.dur, label: sceneText(s) });
  }
  return out;
}

export function narrationCues(laid: LaidClip[], byBin: Map<string, Scene>): Cue[] {
  const out: Cue[] = [];
  for (const c of laid) {
    const s = byBin.get(c.binId);
    if (!s || !s.narration) continue;
    out.push(...cuesOf(sceneText(s), c.start, s.narration.dur));
  }
  return out;
}

/** The highest score among all picks of all scenes; 1 when that is 0 or there are none. */
export function sceneTopScore(scenes: Scene[]): number {
  let top = 0;
  for (const s of scenes) for (const p of s.picks) top = Math.max(top, p.score ?? 0);
  return top > 0 ? top : 1;
}

const codePoints = (s: string) => [...s].length;

/** The cue texts of a narration: sentences, long ones broken at white space into lines of at
 *  most 84 code points (a longer single word stands alone). */
export function cueTexts(text: string): string[] {
  const pieces: string[] = [];
  let cur = "";
  for (const ch of text) {
    cur += ch;
    if (".!?。！？".includes(ch)) {
      pieces.push(cur);
      cur = "";
    }
  }
  pieces.push(cur);
  const out: string[] = [];
  for (const raw of pieces) {
    const piece = raw.trim();
    if (!piece) continue;
    if (codePoints(piece) <= CUE_MAX_CHARS) {
      out.push(piece);
      continue;
    }
    let line = "";
    for (const word of piece.split(/\s+/)) {
      if (!word) continue;
      if (!line) line = word;
      else if (codePoints(line) + 1 + codePoints(word) <= CUE_MAX_CHARS) line += " " + word;
      else {
        out.push(line);
        line = word;
      }
    }
    if (line) out.push(line);
  }
  return out.map((t) => t.trim()).filter((t) => t.length > 0);
}

/** Cues of a text spread over [start, start + length], each share proportional to its length. */
export function cuesOf(text: string, start: number, length: number): Cue[] {
  if (!text.trim() || !(length > 0)) return [];
  const texts = cueTexts(text);
  if (texts.length === 0) return [];
  const weights = texts.map((t) => Math.max(1, codePoints(t)));
  const total = weights.reduce((a, b) => a + b, 0);
  const m = Math.min(1, length);
  const end = start + length;
  const cues: Cue[] = [];
  let t = start;
  texts.forEach((txt, i) => {
    let e = i === texts.length - 1 ? end : Math.min(t + Math.max((length * weights[i]) / total, m), end);
    if (!(e > t)) e = Math.min(t + m, end);
    cues.push({ start: t, end: e, text: txt });
    t = e;
  });
  return cues;
}
