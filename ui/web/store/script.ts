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
