// Page flows of the cut editor's tools with the test transport: the inspector and subtitle
// editing, transcription, a reframe with progress, an erase, and beat detection with snapping.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { startHarness } from "./harness.mjs";

const dist = process.argv[2];
if (!dist) {
  console.error("usage: editor_tools_flow.mjs <built interface directory>");
  process.exit(2);
}
const { flow, failed, close } = await startHarness(dist);
const T = { timeout: 5000 };

const openCut = async (page) => {
  await page.getByRole("button", { name: "Editor", exact: true }).click();
  await page.getByTitle("Project menu").click();
  await page.getByRole("menuitem", { name: "Open project…" }).click();
  await page.getByRole("dialog", { name: "Open project" }).getByText("Tools cut").click();
  await page.locator(".ed-top").getByText("Tools cut").waitFor(T);
};
const waitFor = (page, cmd, n = 1) =>
  page.waitForFunction(([c, k]) => window.__waiting.filter((w) => w.cmd === c).length >= k, [cmd, n], T);
const answer = (page, cmd, value, opts = {}) => page.evaluate(([c, v, f, w]) => window.__answer(c, v, f, w), [cmd, value, !!opts.fail, opts.where ?? null]);
const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
const messages = (page) => page.evaluate(() => window.__messages);
const expectEq = (what, got, want) => {
  if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(what + ": " + JSON.stringify(got) + ", expected " + JSON.stringify(want));
};
/** Saves with Ctrl+S (away from any text field) and hands back the data written. */
const save = async (page) => {
  const before = (await calls(page, "save_project")).length;
  await page.locator(".ed-insp-head").click();
  await page.keyboard.press("Control+s");
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === "save_project").length > n, before, T);
  return (await calls(page, "save_project")).at(-1).input.data;
};
const axeSource = await readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
/** Serious and critical findings of the accessibility checker in the inspector as it stands. */
async function inspectorFindings(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: axeSource });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(".ed-insp", { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => v.id + ": " + v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", "));
  });
  if (found.length) throw new Error("accessibility findings: " + found.join("; "));
}
const head = (page) => page.locator(".ed-insp-head");
const insp = (page) => page.locator(".ed-insp");

await flow("the inspector edits subtitles and turns an audio item's speech into lines", "editor-tools", async (page) => {
  await openCut(page);
  await head(page).getByText("Export settings").waitFor(T);
  await insp(page).getByRole("button", { name: "Export film (0:10)" }).waitFor(T);
  await insp(page).getByRole("button", { name: "Text", exact: true }).click();
  await head(page).getByText("Text").waitFor(T);
  const box = insp(page).getByRole("textbox", { name: "Content" });
  expectEq("new line text", await box.inputValue(), "New text");
  await box.fill("Hello there");
  await insp(page).getByRole("button", { name: "L", exact: true }).click();
  await insp(page).locator('button[aria-pressed="true"]', { hasText: "L" }).waitFor(T);
  await inspectorFindings(page);

  // The voice item: window 1 s … 6 s of the file, placed at 2 s on the timeline.
  await page.locator(".tl-au.tl-voice").click();
  await head(page).getByText("Audio").waitFor(T);
  await insp(page).getByText("Turn this clip's speech into time-aligned subtitle lines").waitFor(T);
  await insp(page).getByRole("button", { name: "Transcribe to subtitles" }).click();
  await waitFor(page, "transcribe_audio");
  const busy = insp(page).getByRole("button", { name: "Transcribing…" });
  await busy.waitFor(T);
  if (!(await busy.isDisabled())) throw new Error("the transcription button stays enabled while it runs");
  expectEq("transcription request", await calls(page, "transcribe_audio"), [{ path: "/voice/talk.wav" }]);
  await answer(page, "transcribe_audio", [{ start: 0, end: 2, text: " first words " }, { start: 2, end: 3.1, text: "  " }, { start: 3, end: 9, text: "second" }]);
  await head(page).getByText("Text").waitFor(T);
  await insp(page).getByText("2 subtitles selected").waitFor(T);
  await insp(page).getByRole("button", { name: "Remove 2 subtitles" }).waitFor(T);
  expectEq("messages", await messages(page), ["Added 2 subtitle lines from speech."]);
  const data = await save(page);
  expectEq("saved subtitles", data.subtitles.map((s) => [s.start, s.end, s.text, s.style?.size ?? null]), [
    [0, 2.5, "Hello there", 84], [2, 3, "first words", null], [4, 7, "second", null],
  ]);
});

await flow("a reframe shows its progress and keeps the framing asked for last", "editor-tools", async (page) => {
  await openCut(page);
  await page.locator(".tl-clip").first().click();
  await head(page).getByText("Clip properties").waitFor(T);
  const block = insp(page).getByRole("region", { name: "Auto-reframe" });
  await block.getByText("Keep the subject in frame when cropping to 9:16.", { exact: false }).waitFor(T);
  await block.getByText("Analyzing shot…").waitFor(T);
  await waitFor(page, "reframe_clip");
  await emit(page, "reframe-progress", { stage: "track", done: 3, total: 10 });
  await block.locator('[role="progressbar"][aria-valuenow="30"]').waitFor(T);
  expectEq("first request", (await calls(page, "reframe_clip"))[0].req, { path: "/lib/harbour.mp4", start: 12, end: 18, aspect: "9:16", mode: "auto", offset: 0 });
  await answer(page, "reframe_clip", { keyframes: [{ t: 0, cx: 0.5, cy: 0.5 }], crop_w: 0.3164, crop_h: 1, source: "center", frames: 10, tracked: 0 }, { where: { path: "/lib/harbour.mp4", mode: "auto" } });
  await block.getByText("No tracking model installed — using center crop.").waitFor(T);

  await block.getByRole("button", { name: "Manual lock" }).click();
  await waitFor(page, "reframe_clip");
  await answer(page, "reframe_clip", { keyframes: [{ t: 0, cx: 0.4, cy: 0.5 }], crop_w: 0.3164, crop_h: 1, source: "auto", frames: 10, tracked: 9 }, { where: { path: "/lib/harbour.mp4", mode: "lock" } });
  await block.getByText("Locked framing").waitFor(T);
  await inspectorFindings(page);

  // Two nudge steps; the answer for the earlier one arrives last and is dropped.
  const slider = block.getByRole("slider", { name: "Position" });
  await slider.focus();
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  await block.getByText("+10%").waitFor(T);
  await waitFor(page, "reframe_clip", 2);
  const reqs = (await calls(page, "reframe_clip")).filter((c) => c.req.path === "/lib/harbour.mp4").map((c) => [c.req.mode, c.req.offset]);
  expectEq("nudge requests", reqs.slice(-2), [["lock", 0.05], ["lock", 0.1]]);
  const harbour = { path: "/lib/harbour.mp4" };
  await answer(page, "reframe_clip", { keyframes: [{ t: 0, cx: 0.45, cy: 0.5 }], crop_w: 0.3164, crop_h: 1, source: "auto", frames: 10, tracked: 9 }, { where: { ...harbour, offset: 0.1 } });
  await answer(page, "reframe_clip", { keyframes: [], crop_w: 1, crop_h: 1, source: "none", frames: 10, tracked: 0 }, { where: { ...harbour, offset: 0.05 } });
  await block.getByText("Locked framing").waitFor(T);
  if (await block.getByText("Already this aspect — no crop needed.").count()) throw new Error("an answer for an earlier nudge was kept");

  // Back in 16:9 nothing is reframed.
  await page.locator(".ed-top").getByRole("button", { name: "16:9" }).click();
  await block.waitFor({ state: "detached", ...T });
  expectEq("messages", await messages(page), []);
});

await flow("an erase runs with progress while the user edits and replaces the clip's source", "editor-tools", async (page) => {
  await openCut(page);
  await page.locator(".tl-clip").first().click();
  const block = insp(page).getByRole("region", { name: "Erase object / watermark" });
  await block.getByRole("button", { name: "Draw erase box" }).click();
  const surface = page.locator(".ed-erase");
  await surface.getByText("Drag on the preview to box the area.").waitFor(T);
  const run = block.getByRole("button", { name: "Erase & save…" });
  if (!(await run.isDisabled())) throw new Error("Erase & save is enabled without a box");
  const drag = async () => {
    const b = await surface.boundingBox();
    await page.mouse.move(b.x + 0.6 * b.width, b.y + 0.7 * b.height);
    await page.mouse.down();
    await page.mouse.move(b.x + 0.2 * b.width, b.y + 0.3 * b.height, { steps: 5 });
    await page.mouse.up();
  };
  await drag();
  await block.getByText("40% × 40%").waitFor(T);
  await run.click();
  await waitFor(page, "erase_clip");
  const dialog = (await calls(page, "plugin:dialog|save"))[0];
  expectEq("save dialog", [dialog.defaultPath, dialog.filters[0].extensions], ["harbour_clean.mp4", ["mp4"]]);
  const req = (await calls(page, "erase_clip"))[0].req;
  const m = req.mask;
  expectEq("erase request", [req.path, req.start, req.end, req.out, m.kind], ["/lib/harbour.mp4", 12, 18, "/out/harbour_clean.mp4", "rect"]);
  for (const [k, want] of [["x", 0.2], ["y", 0.3], ["w", 0.4], ["h", 0.4]]) {
    if (Math.abs(m[k] - want) > 0.02) throw new Error("mask " + k + " is " + m[k]);
  }
  await emit(page, "erase-progress", { stage: "inpaint", done: 4, total: 8 });
  await block.getByText("Erasing frame 4/8").waitFor(T);
  await block.locator('[role="progressbar"][aria-valuenow="50"]').waitFor(T);
  // The user goes on editing: another selection leaves the erase mode, the erase runs on.
  await page.locator(".tl-clip").nth(1).click();
  await surface.waitFor({ state: "detached", ...T });
  await answer(page, "erase_clip", "/out/harbour_clean.mp4");
  await page.waitForFunction(() => window.__messages.length === 1, null, T);
  expectEq("messages", await messages(page), ["Erase done — saved to /out/harbour_clean.mp4"]);
  const data = await save(page);
  expectEq("replaced clip", [data.clips[0].path, data.clips[0].srcStart, data.clips[0].srcEnd], ["/out/harbour_clean.mp4", 0, 6]);

  // A failure the user can mend reads in plain words; the box stays for another try.
  await insp(page).getByRole("region", { name: "Erase object / watermark" }).getByRole("button", { name: "Draw erase box" }).click();
  await drag();
  await run.click();
  await waitFor(page, "erase_clip");
  await answer(page, "erase_clip", "擦除模型（MI-GAN）尚未下载。请在「设置」中下载后再试。", { fail: true });
  await page.waitForFunction(() => window.__messages.length === 2, null, T);
  expectEq("failure", (await messages(page))[1], "Erase failed: The erase model isn't downloaded yet. Download it in Settings, then try again.");
  await surface.waitFor(T);
  await block.getByText("40% × 40%").waitFor(T);
});

await flow("detected beats snap the playhead and beat match re-cuts the clips", "editor-tools", async (page) => {
  await openCut(page);
  await page.locator(".tl-au.tl-music").click();
  const panel = insp(page).getByRole("region", { name: "Beat sync" });
  await panel.getByText("No clear beat detected. Tap the tempo manually below.").waitFor(T);
  await panel.getByRole("button", { name: "Re-analyze" }).click();
  await panel.getByText("Analyzing beats…").waitFor(T);
  await waitFor(page, "detect_beats");
  expectEq("detection request", await calls(page, "detect_beats"), [{ path: "/music/bed.mp3" }]);
  const beats = Array.from({ length: 24 }, (_, i) => i * 0.5);
  await answer(page, "detect_beats", { bpm: 120, beat_times: beats, downbeat_times: beats.filter((_, i) => i % 4 === 0) });
  await panel.getByText("Beat detected · 120 BPM").waitFor(T);
  await inspectorFindings(page);
  await page.locator(".tl-anchor").waitFor(T);
  if ((await page.locator(".tl-beat").count()) === 0) throw new Error("no beat lines are drawn");

  // A click on the ruler near 3.5 s lands on the beat.
  const ruler = await page.locator(".tl-ruler").boundingBox();
  await page.mouse.click(ruler.x + 3.56 * 56, ruler.y + 4);
  await page.waitForFunction(() => document.querySelector(".tl-playhead")?.getAttribute("data-time") === "3.5", null, T);

  await panel.getByRole("button", { name: "Phrase" }).click();
  await panel.getByRole("button", { name: "Beat match cuts" }).click();
  await page.locator(".ed-top").getByText("2 clips · 0:08").waitFor(T);
  await page.keyboard.press("Control+z");
  await page.locator(".ed-top").getByText("2 clips · 0:10").waitFor(T);

  await page.locator(".tl-au.tl-music").click();
  await panel.getByRole("button", { name: "Tap tempo" }).click();
  const tap = panel.getByRole("button", { name: "Tap", exact: true });
  await tap.click();
  for (let i = 0; i < 3; i++) await panel.getByRole("button", { name: /^Keep tapping/ }).click();
  await panel.getByRole("button", { name: "Keep tapping… 4" }).waitFor(T);
  const use = panel.getByRole("button", { name: /^Use .* BPM$/ });
  await use.waitFor(T);
  await panel.getByRole("button", { name: "Reset" }).click();
  await panel.getByRole("button", { name: "Use this tempo" }).waitFor(T);
});

await flow("the tempo and the beat lines of the music come back when the page is loaded again", "editor-tools", async (page) => {
  await openCut(page);
  await page.locator(".tl-au.tl-music").click();
  const panel = insp(page).getByRole("region", { name: "Beat sync" });
  await panel.getByRole("button", { name: "Re-analyze" }).click();
  await waitFor(page, "detect_beats");
  const beats = Array.from({ length: 24 }, (_, i) => i * 0.5);
  await answer(page, "detect_beats", { bpm: 120, beat_times: beats, downbeat_times: beats.filter((_, i) => i % 4 === 0) });
  const badge = page.locator(".tl-bpm");
  await badge.getByText("120 BPM").waitFor(T);
  const lines = await page.locator(".tl-beat").count();
  if (lines === 0) throw new Error("no beat lines are drawn");
  // The page process ends under the window; the page loaded again is back on the cut.
  await page.reload();
  await page.locator(".ed-top").getByText("Tools cut").waitFor(T);
  await badge.getByText("120 BPM").waitFor(T);
  await page.locator(".tl-anchor").waitFor(T);
  if ((await page.locator(".tl-beat").count()) !== lines) throw new Error("beat lines after the reload: " + (await page.locator(".tl-beat").count()) + " of " + lines);
  expectEq("detections after the reload", await calls(page, "detect_beats"), []);
});

await close();
process.exit(failed() ? 1 : 0);
