// The local rule that cuts a script into scene lines.

const LEAD = /^[-•0-9.、)）\s]+/;

export function splitScriptLines(script: string): string[] {
  const pieces: string[] = [];
  let cur = "";
  const chars = Array.from(script);
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (c === "\n" || c === "\r" || c === ";" || c === "；") {
      pieces.push(cur);
      cur = "";
      continue;
    }
    cur += c;
    if ("。．.!?！？".includes(c)) {
      pieces.push(cur);
      cur = "";
      while (i + 1 < chars.length && /\s/.test(chars[i + 1]) && chars[i + 1] !== "\n" && chars[i + 1] !== "\r") i++;
    }
  }
  pieces.push(cur);
  return pieces.map((p) => p.trim().replace(LEAD, "")).filter((p) => p.length > 1);
}

const TRAILING_MARKS = "。．.!?！？…";

/** One scene of a script: its part of the script as the user wrote it, the text narrated
 *  (and subtitled) with it, and the text its shots are searched with. */
export interface SceneLine {
  line: string;
  narration: string;
  query: string;
}

/**
 * The scenes of a script from its local lines (as written) and the search phrases the
 * expansion gave for the whole script. A phrase found in a line, in order, gives a scene with
 * that part of the line as written (its closing mark kept) and the phrase as its search; a
 * line that no phrase came from (the expansion keeps a few phrases and drops repeats) still
 * gives a scene of its own. A line's narration is the whole line as written, carried by its
 * first scene (the others of a line split at its transitions have none). Phrases that are not found in the text (a chat service's own
 * wording) search the lines one to one when there are as many of them, else each line is
 * searched with its own words.
 */
export function sceneLinesOf(lines: readonly string[], phrases: readonly string[]): SceneLine[] {
  const own = (line: string): SceneLine => ({ line, narration: line, query: line.toLowerCase() });
  const found: SceneLine[][] = lines.map(() => []);
  const lowered = lines.map((l) => l.toLowerCase());
  let at = 0; // the line the next phrase is looked for in, and the place in it
  let from = 0;
  let matched = 0;
  for (const raw of phrases) {
    const phrase = raw.trim().toLowerCase();
    if (!phrase) continue;
    for (let li = at; li < lines.length; li++) {
      const lower = lowered[li];
      // Lower-casing that changes lengths would shift the parts: such a line is kept whole.
      if (lower.length !== lines[li].length) continue;
      const idx = lower.indexOf(phrase, li === at ? from : 0);
      if (idx < 0) continue;
      let end = idx + phrase.length;
      while (end < lines[li].length && TRAILING_MARKS.includes(lines[li][end])) end++;
      found[li].push({ line: lines[li].slice(idx, end), narration: found[li].length === 0 ? lines[li] : "", query: raw.trim() });
      at = li;
      from = end;
      matched++;
      break;
    }
  }
  if (matched === 0) {
    const usable = phrases.map((p) => p.trim()).filter((p) => p !== "");
    return lines.map((line, i) => (usable.length === lines.length ? { line, narration: line, query: usable[i] } : own(line)));
  }
  return lines.flatMap((line, i) => (found[i].length > 0 ? found[i] : [own(line)]));
}
