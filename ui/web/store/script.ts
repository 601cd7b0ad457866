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

/** One scene of a script: its line as the user wrote it (also narrated and subtitled), and the
 *  words its shots are searched with. */
export interface SceneLine {
  line: string;
  query: string;
}

/**
 * One scene per local line of the script, kept as written; the back end's cut from a script
 * follows the same rule (both are checked against tests/data/script_scenes.json). A line's
 * search words are the expansion's phrases found in it, in order and compared in lower case,
 * joined with ", "; a line in which none is found (the expansion keeps a few phrases and drops
 * repeats) is searched with its own words. Phrases of which none is found in the text (a chat
 * service's own wording) search the lines one to one when there are as many of them.
 */
export function sceneLinesOf(lines: readonly string[], phrases: readonly string[]): SceneLine[] {
  const lowered = lines.map((l) => l.toLowerCase());
  const found: string[][] = lines.map(() => []);
  const usable: string[] = [];
  let at = 0; // the line the next phrase is looked for in, and the place in it
  let from = 0;
  let matched = 0;
  for (const raw of phrases) {
    const phrase = raw.trim();
    if (!phrase) continue;
    usable.push(phrase);
    const lower = phrase.toLowerCase();
    for (let li = at; li < lines.length; li++) {
      const idx = lowered[li].indexOf(lower, li === at ? from : 0);
      if (idx < 0) continue;
      found[li].push(phrase);
      at = li;
      from = idx + lower.length;
      matched++;
      break;
    }
  }
  const oneToOne = matched === 0 && usable.length === lines.length;
  return lines.map((line, i) => ({
    line,
    query: oneToOne ? usable[i] : found[i].length > 0 ? found[i].join(", ") : lowered[i],
  }));
}
