import { describe, expect, it } from "vitest";
import { sceneLinesOf } from "./script";

type Row = [string, string, string];
const rows = (out: ReturnType<typeof sceneLinesOf>): Row[] => out.map((s) => [s.line, s.narration, s.query]);

describe("scenes of a script", () => {
  it.each<[string, string[], string[], Row[]]>([
    ["each phrase found in its line keeps the line as written", ["A Red Car.", "Blue sea!"], ["a red car", "blue sea"],
      [["A Red Car.", "A Red Car.", "a red car"], ["Blue sea!", "Blue sea!", "blue sea"]]],
    ["a repeated line the expansion dropped still gives its scene", ["A dog.", "A dog.", "A cat."], ["a dog", "a cat"],
      [["A dog.", "A dog.", "a dog"], ["A dog.", "A dog.", "a dog."], ["A cat.", "A cat.", "a cat"]]],
    ["a line split at its transition gives a scene per shot, narrated once", ["Open on a Beach, then cut to a surfer."], ["a beach", "a surfer"],
      [["a Beach", "Open on a Beach, then cut to a surfer.", "a beach"], ["a surfer.", "", "a surfer"]]],
    ["a chat service's own phrases search the lines one to one", ["Morning.", "Evening."], ["Sunrise over hills", "Dusk in a city"],
      [["Morning.", "Morning.", "Sunrise over hills"], ["Evening.", "Evening.", "Dusk in a city"]]],
    ["other counts of unknown phrases leave each line its own words", ["Morning.", "Evening."], ["Sunrise"],
      [["Morning.", "Morning.", "morning."], ["Evening.", "Evening.", "evening."]]],
    ["no phrases at all", ["Waves."], [], [["Waves.", "Waves.", "waves."]]],
  ])("%s", (_name, lines, phrases, want) => {
    expect(rows(sceneLinesOf(lines, phrases))).toEqual(want);
  });
});
