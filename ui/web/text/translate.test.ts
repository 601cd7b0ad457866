import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { de } from "./de";
import { en, englishOnlyInEsDe } from "./en";
import { es } from "./es";
import { platformSuffixFor, systemLanguage, translate } from "./translate";
import { zhCN } from "./zh-CN";

const placeholders = (s: string) => (s.match(/\{[a-z]+\}/g) ?? []).sort();

describe("translate", () => {
  it.each([
    ["en", "people.showAll", { n: 12 }, "Show all 12"],
    ["en", "preview.match", { from: "0:03" }, "Match 0:03 - {to}"],
    ["en", "sidebar.sourcesSummary", { folders: 3, items: 1204 }, "3 folders · 1204 items"],
    ["en", "editor.matchPct", { n: 87 }, "87% match"],
    ["en", "settings.cacheBreakdown", { t: 12, f: 340, i: 56 }, "thumbnails 12 · frames 340 · index 56 MB"],
    ["fr", "common.cancel", undefined, "Cancel"],
    ["es", "places.title", undefined, "Places"],
    ["es", "share.title", undefined, "Compartir en la red local"],
    ["de", "places.mapOffline", undefined, "The map needs an internet connection"],
    ["de", "share.badPort", undefined, "Verwende einen Port zwischen 1024 und 65535."],
    ["de", "project.new", undefined, "New project"],
    ["en", "no.such.key", undefined, "no.such.key"],
    ["en", "files.nFiles", { n: "$& {n} $1" }, "$& {n} $1 files"],
  ])("%s %s", (lang, key, values, expected) => {
    expect(translate(lang, key, values as Record<string, string | number> | undefined)).toBe(expected);
  });

  it("nests a translated count as a name", () => {
    const name = translate("en", "files.nFiles", { n: 3 });
    expect(translate("en", "files.confirmTrash.win", { name })).toBe(
      "Move 3 files to the Recycle Bin?\n\nThis deletes the file from disk and removes it from your library. You can restore it from the Recycle Bin.",
    );
  });

  it.each([
    ["zh-TW", "zh-CN"],
    ["pt-BR", "en"],
    ["es-419", "es"],
    ["DE-at", "de"],
    ["", "en"],
  ])("system language %s → %s", (tag, lang) => {
    expect(systemLanguage(tag)).toBe(lang);
  });

  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", undefined, "mac"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120", undefined, "win"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", undefined, "linux"],
    // The desktop bridge's own word wins over a user agent that poses as another system.
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15", "linux", "linux"],
    ["", "bogus", "win"],
  ])("platform of %j (bridge %s) → %s", (ua, reported, p) => {
    expect(platformSuffixFor(ua, reported)).toBe(p);
  });

  it.each([
    ["en", "Show in Files", "Move to Trash"],
    ["es", "Mostrar en Archivos", "Mover a la papelera"],
    ["de", "In Dateien zeigen", "In den Papierkorb verschieben"],
    ["zh-CN", "在“文件”中显示", "移到回收站"],
  ])("Linux file actions in %s", (lang, reveal, trash) => {
    expect(translate(lang, "files.reveal.linux")).toBe(reveal);
    expect(translate(lang, "files.trash.linux")).toBe(trash);
    const confirm = translate(lang, "files.confirmTrash.linux", { name: "a.mp4" });
    expect(confirm).toContain("a.mp4");
    expect(confirm).not.toMatch(/Recycle|reciclaje|Explorer|Finder|废纸篓/);
  });
});

describe("dictionaries", () => {
  it("English holds the 436 keys, none empty; es/de never hold the English-only keys", () => {
    expect(Object.keys(en)).toHaveLength(436);
    expect(englishOnlyInEsDe).toHaveLength(87);
    for (const v of Object.values(en)) expect(v.trim()).not.toBe("");
    expect(Object.keys(zhCN).sort()).toEqual(Object.keys(en).sort());
    const esDeKeys = Object.keys(en).filter((k) => !englishOnlyInEsDe.includes(k)).sort();
    expect(esDeKeys).toHaveLength(349);
    expect(Object.keys(es).sort()).toEqual(esDeKeys);
    expect(Object.keys(de).sort()).toEqual(esDeKeys);
  });

  it.each([
    ["zh-CN", zhCN],
    ["es", es],
    ["de", de],
  ])("%s keeps the placeholders and line structure of English", (_, dict) => {
    for (const [k, v] of Object.entries(dict)) {
      expect(en[k], k).toBeDefined();
      expect(v.trim(), k).not.toBe("");
      expect(placeholders(v), k).toEqual(placeholders(en[k]));
      expect(v.split("\n").length, k).toBe(en[k].split("\n").length);
    }
  });

  it("every key the interface's code cites exists in English", () => {
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const f of readdirSync(dir)) {
        const p = join(dir, f);
        if (statSync(p).isDirectory()) walk(p);
        else if (/\.tsx?$/.test(f) && !/\.test\.|[/\\]text[/\\]/.test(p)) files.push(p);
      }
    };
    walk(join(__dirname, ".."));
    const cited = new Set<string>();
    for (const f of files) {
      const src = readFileSync(f, "utf8");
      const key = String.raw`"([a-z]+(?:\.[A-Za-z0-9-]+)+)"`;
      for (const re of [String.raw`\bt\(\s*` + key, String.raw`\btranslate\([^,]+,\s*` + key, String.raw`\bkey: ` + key]) {
        for (const m of src.matchAll(new RegExp(re, "g"))) cited.add(m[1]);
      }
    }
    expect(cited.size).toBeGreaterThan(20);
    for (const k of cited) expect(en[k], k).toBeDefined();
  });
});
