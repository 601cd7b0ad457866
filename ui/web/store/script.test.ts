import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { sceneLinesOf, splitScriptLines } from "./script";

// The same cases the back end's cut from a script is checked against.
const shared = JSON.parse(readFileSync(new URL("../../../tests/data/script_scenes.json", import.meta.url), "utf8")) as {
  lines: [string, string[]][];
  scenes: { name: string; lines: string[]; phrases: string[]; scenes: [string, string][] }[];
};

describe("splitScriptLines", () => {
  it.each(shared.lines)("%j", (text, lines) => expect(splitScriptLines(text)).toEqual(lines));
});

describe("scenes of a script", () => {
  it.each(shared.scenes.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    expect(sceneLinesOf(c.lines, c.phrases).map((s) => [s.line, s.query])).toEqual(c.scenes);
  });
});
