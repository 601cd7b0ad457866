// Page flows of the cut editor's monitor, export and sound, against the built interface in
// Debian's Chromium with the test transport:  node editor_export_flow.mjs <built ui folder>
// Every wait is on a condition on the page; nothing waits for a fixed time.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHarness } from "./harness.mjs";
import { layoutFaults } from "./layout_check.mjs";

const dist = process.argv[2];
if (!dist) {
  console.error("usage: editor_export_flow.mjs <built ui folder>");
  process.exit(2);
}
const { flow, failed, close } = await startHarness(dist);
const T = { timeout: 10000 };

// A narrated rough cut handed over by the back end, and the editor's export and sound commands.
// Long commands wait until the flow lets them answer (window.__answer).
function editorCommands(variant) {
  const shot = (id, end) => ({ id, path: "/lib/" + id + ".mp4", source: id, thumb: "/cache/" + id + ".jpg", start: 0, end, score: 0.9, kind: "clip" });
  const clip = (id, bin, end) => ({ id, binId: bin, label: bin, thumb: "/cache/" + bin + ".jpg", path: "/lib/" + bin + ".mp4", kind: "clip", srcStart: 0, srcEnd: end });
  const project = {
    id: "p9", name: "Narrated cut", created_at: 1, updated_at: 1700000000,
    data: {
      clips: [clip("tl1", "a", 3), clip("tl2", "b", 4)],
      bin: [shot("a", 3), shot("b", 4)],
      scenes: [
        { id: "s1", line: "The harbour at dawn.", picks: [shot("a", 3)], chosen: 0, narrationText: "The harbour at dawn.",
          narration: { audioPath: "/tts/s1.wav", dur: 2.5, status: "ready", cues: [] } },
        { id: "s2", line: "Boats leave.", picks: [shot("b", 4)], chosen: 0, narrationText: "Boats leave the pier.",
          narration: { audioPath: "/tts/s2.wav", dur: 2, status: "stale", cues: [] } },
      ],
      aspect: "16:9", resolution: 720,
      audios: [{ id: "au1", path: "/music/bed.mp3", gain: 0.5, offset: 0, inPoint: 0, dur: 7, kind: "music", beat: true, label: "bed.mp3" }],
      subtitles: [{ id: "tx1", start: 4, end: 5, text: "A subtitle line" }],
      subStyle: { size: 64, color: "#FFFFFF", position: "bottom" }, keepSourceAudio: true, voiceId: "aria",
    },
  };
  if (variant === "playback") {
    // Two clips of one small video that the page plays itself, the first narrated.
    project.data.clips = [
      { ...clip("tl1", "a", 2.5), path: "/lib/one.webm", srcStart: 0.5 },
      { ...clip("tl2", "b", 2.5), path: "/lib/two.webm", srcStart: 1 },
    ];
    project.data.scenes[0].narration.audioPath = "/tts/one.wav";
    project.data.scenes[0].narration.dur = 1.5;
    project.data.audios = [];
    project.data.subtitles = [{ id: "tx1", start: 0, end: 3, text: "Over the harbour" }];
  }
  let pending = "p9";
  const waiting = {};
  const later = (name) => new Promise((resolve, reject) => (waiting[name] = { resolve, reject }));
  window.__answer = (name, value, fail) => {
    const w = waiting[name];
    delete waiting[name];
    if (w) (fail ? w.reject : w.resolve)(value);
    return !!w;
  };
  window.__waiting = (name) => !!waiting[name];
  window.__messages = [];
  window.__saveAnswers = [];
  const extra = {
    take_pending_open: () => {
      const p = pending;
      pending = null;
      return p;
    },
    load_project: (a) => (a.id === "p9" ? project : null),
    tts_voices: () => ({ presets: [{ id: "aria", name: "Aria", gender: "f" }, { id: "liam", name: "Liam", gender: "m" }], clone_ready: true, installed: true, multilingual: true }),
    preview_proxy: () => later("proxy"),
    cancel_preview: () => null,
    "plugin:dialog|save": (a) => window.__saveAnswers.shift() ?? null,
    "plugin:dialog|open": () => "/music/Second Song.mp3",
    "plugin:dialog|message": (a) => (a.kind === "ask" ? true : void window.__messages.push(a.message)),
    audio_duration: () => 12.345,
    export_timeline: () => later("export"),
    export_nle: () => null,
    reveal_item: () => null,
  };
  const ipc = window.__TOLVANE_IPC__;
  const base = ipc.invoke;
  ipc.invoke = (cmd, args) => {
    if (!(cmd in extra)) return base(cmd, args);
    window.__calls.push({ cmd, args });
    return Promise.resolve().then(() => extra[cmd](args || {}));
  };
}

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const settle = (page, name) => page.waitForFunction((n) => window.__waiting(n), name, T);

await flow("the monitor plays through a shared playback copy and the sound panel follows the selection", "startup", async (page) => {
  const bar = page.locator(".ed-top");
  await bar.getByText("Narrated cut").waitFor(T);
  await page.getByText("0:00 / 0:07").first().waitFor(T);
  // The test server answers every file with a picture, which no video element plays: the
  // monitor asks for one playback copy and shows its progress.
  await settle(page, "proxy");
  await page.evaluate(() => window.__emit("preview-progress", { path: "/lib/a.mp4", pct: 40 }));
  await page.getByText("Converting for playback… 40%").waitFor(T);
  const proxies = await calls(page, "preview_proxy");
  if (proxies.length !== 1 || proxies[0].path !== "/lib/a.mp4") throw new Error("playback copies asked: " + JSON.stringify(proxies));
  await page.evaluate(() => window.__answer("proxy", "/data/previews/a.mp4"));
  await page.getByText("Converting for playback…").waitFor({ state: "detached", ...T });

  // The narration block: the voices, the cloned one, the language, one edited scene.
  const side = page.locator(".ed-insp");
  await side.getByRole("heading", { name: "Narration" }).waitFor(T);
  await side.getByRole("button", { name: "★ My cloned voice" }).waitFor(T);
  await side.getByRole("button", { name: "Regenerate 1 edited" }).waitFor(T);
  const liam = side.getByRole("button", { name: "♂ Liam" });
  await liam.click();
  await page.waitForFunction(() => document.querySelector(".ed-chip[aria-pressed=true]")?.textContent === "♂ Liam", null, T);
  await side.getByRole("button", { name: "Language" }).waitFor(T);

  // Adding music: the beat reference exists, so the new item starts at the playhead.
  await side.getByRole("button", { name: "Add audio…" }).click();
  await side.getByText("Second Song.mp3").waitFor(T);
  await side.getByText("100%").waitFor(T);
  await side.getByRole("button", { name: "Replace audio…" }).waitFor(T);
  await side.getByRole("slider", { name: "Volume" }).fill("40");
  await side.getByText("40%").waitFor(T);
  await side.getByRole("button", { name: "Remove audio" }).click();
  await side.getByText("Second Song.mp3").waitFor({ state: "detached", ...T });
  await side.getByRole("heading", { name: "Narration" }).waitFor(T);
  const durations = await calls(page, "audio_duration");
  if (durations.length !== 1 || durations[0].path !== "/music/Second Song.mp3") throw new Error("audio_duration: " + JSON.stringify(durations));

  // The transport's end button takes the playhead to the film's end.
  await page.getByRole("button", { name: "Go to end" }).click();
  await page.getByText("0:07 / 0:07").first().waitFor(T);
}, { init: editorCommands });

await flow("a film is exported with its progress, time left and the file at the end", "startup", async (page) => {
  const bar = page.locator(".ed-top");
  await bar.getByText("Narrated cut").waitFor(T);
  await page.evaluate(() => window.__saveAnswers.push("/out/harbour.mp4"));
  await bar.getByRole("button", { name: "Export MP4" }).click();
  await settle(page, "export");
  const dialog = (await calls(page, "plugin:dialog|save"))[0];
  if (dialog.defaultPath !== "tolvane_export.mp4" || dialog.filters[0].extensions[0] !== "mp4") throw new Error("save dialog: " + JSON.stringify(dialog));
  if (!(await bar.getByRole("button", { name: "Export MP4" }).isDisabled())) throw new Error("Export MP4 stays enabled while exporting");
  await page.evaluate(() => window.__emit("export-progress", { done: 1, total: 2, stage: "trim" }));
  await page.getByRole("status").getByText("Trimming clip 2/2").waitFor(T);
  const now = await page.locator(".ed-xprog-bar").getAttribute("aria-valuenow");
  if (now !== "50") throw new Error("progress bar at " + now);
  // While a clip renders, the share of the work done moves the bar.
  await page.evaluate(() => window.__emit("export-progress", { done: 1, total: 2, stage: "trim", fraction: 0.62 }));
  await page.waitForFunction(() => document.querySelector(".ed-xprog-bar")?.getAttribute("aria-valuenow") === "62", null, T);
  const [req] = await calls(page, "export_timeline");
  const r = req.req;
  const want = {
    clips: [{ path: "/lib/a.mp4", start: 0, end: 3 }, { path: "/lib/b.mp4", start: 0, end: 4 }],
    out: "/out/harbour.mp4", aspect: "16:9", resolution: 720,
    audio: { path: "/music/bed.mp3", gain: 0.5, inPoint: 0, offset: 0, dur: 7 },
    narration: [{ path: "/tts/s1.wav", start: 0, dur: 2.5 }],
    duck: true, burnSubtitles: true, keepSourceAudio: true,
  };
  for (const [k, v] of Object.entries(want)) {
    if (JSON.stringify(r[k]) !== JSON.stringify(v)) throw new Error(k + " sent as " + JSON.stringify(r[k]));
  }
  if (JSON.stringify(r.subtitles.map((s) => s.text)) !== JSON.stringify(["The harbour at dawn.", "A subtitle line"])) {
    throw new Error("subtitles sent as " + JSON.stringify(r.subtitles));
  }
  await page.evaluate(() => window.__answer("export", "/out/harbour.mp4"));
  const done = page.getByRole("dialog", { name: "Export complete" });
  await done.getByText("Export complete: /out/harbour.mp4").waitFor(T);
  await page.getByRole("status").waitFor({ state: "detached", ...T });
  await done.getByRole("button", { name: "Show in Files" }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "reveal_item" && c.args.path === "/out/harbour.mp4"), null, T);
  await done.getByRole("button", { name: "Done" }).click();
  await done.waitFor({ state: "detached", ...T });

  // The editing-program file.
  await page.evaluate(() => window.__saveAnswers.push("/out/harbour.fcpxml"));
  await bar.getByRole("button", { name: "Export to NLE" }).click();
  await page.getByText("FCPXML · EDL for Premiere / FCP / Resolve").waitFor(T);
  await page.getByRole("menuitem", { name: "FCPXML (.fcpxml)" }).click();
  await done.getByText("Export complete: /out/harbour.fcpxml").waitFor(T);
  const [nle] = await calls(page, "export_nle");
  if (JSON.stringify(nle.req) !== JSON.stringify({ clips: want.clips, out: "/out/harbour.fcpxml", format: "fcpxml", aspect: "16:9", resolution: 720, title: "Tolvane Cut" })) {
    throw new Error("export_nle sent " + JSON.stringify(nle.req));
  }
  await done.getByRole("button", { name: "Done" }).click();

  // A failure in the back end's Chinese reaches the user in words of the interface.
  await page.evaluate(() => window.__saveAnswers.push("/out/again.mp4"));
  await bar.getByRole("button", { name: "Export MP4" }).click();
  await settle(page, "export");
  await page.evaluate(() => window.__answer("export", "处理切片失败 /lib/b.mp4：moov atom not found", true));
  await page.waitForFunction(() => window.__messages.length > 0, null, T);
  const [message] = await page.evaluate(() => window.__messages);
  if (message !== "Export failed: The clip /lib/b.mp4 couldn't be rendered. The file may be missing, damaged or in a format that can't be read.") {
    throw new Error("failure shown as " + message);
  }
  await bar.getByRole("button", { name: "Export MP4" }).and(page.locator(":enabled")).waitFor(T);
}, { init: editorCommands });

// A small video and a narration that the page plays itself, served with byte ranges so that
// the elements can seek.
const dir = mkdtempSync(join(tmpdir(), "tolvane-editor-flow-"));
execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=4", "-c:v", "libvpx", "-b:v", "200k", join(dir, "clip.webm")]);
execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", join(dir, "voice.wav")]);
const files = { ".webm": ["video/webm", readFileSync(join(dir, "clip.webm"))], ".wav": ["audio/wav", readFileSync(join(dir, "voice.wav"))] };
rmSync(dir, { recursive: true, force: true });
const media = (path, request) => {
  const ext = Object.keys(files).find((e) => path.endsWith(e));
  if (!ext) return null;
  const [contentType, body] = files[ext];
  const m = /bytes=(\d+)-(\d*)/.exec(request.headers()["range"] || "");
  if (!m) return { status: 200, contentType, headers: { "accept-ranges": "bytes" }, body };
  const from = Number(m[1]);
  const to = m[2] ? Math.min(Number(m[2]), body.length - 1) : body.length - 1;
  return {
    status: 206, contentType, body: body.subarray(from, to + 1),
    headers: { "accept-ranges": "bytes", "content-range": `bytes ${from}-${to}/${body.length}` },
  };
};

await flow("the monitor seeks to the playhead and plays the film through with its narration in step", "startup", async (page) => {
  await page.locator(".ed-top").getByText("Narrated cut").waitFor(T);
  await page.getByText("0:00 / 0:03").first().waitFor(T);
  const video = () => page.evaluate(() => {
    const v = document.querySelector(".ed-picture video");
    return v ? { src: decodeURIComponent(v.src), t: v.currentTime, ready: v.readyState, paused: v.paused } : null;
  });
  await page.waitForFunction(() => (document.querySelector(".ed-picture video")?.readyState ?? 0) >= 1, null, T);
  // The playhead at 0 is the first clip's source in-point.
  await page.waitForFunction(() => Math.abs(document.querySelector(".ed-picture video").currentTime - 0.5) < 0.05, null, T);
  await page.locator(".ed-sub").getByText("Over the harbour").waitFor(T);
  const look = await page.locator(".ed-sub").evaluate((el) => ({ size: el.style.fontSize, h: el.parentElement.clientHeight }));
  if (look.size !== Math.max(9, Math.round((look.h * 64) / 1080)) + "px") throw new Error("subtitle drawn at " + JSON.stringify(look));

  await page.locator(".ed-transport").getByRole("button", { name: "Play", exact: true }).click();
  // Half way into the first clip the video and the narration agree on the playhead.
  await page.waitForFunction(() => document.querySelector(".ed-picture video").currentTime > 1.3, null, T);
  const inStep = await page.evaluate(() => {
    const v = document.querySelector(".ed-picture video");
    const a = document.querySelector('audio[data-sound^="nar:"]');
    return { video: v.currentTime - 0.5, narration: a.currentTime, playing: !a.paused };
  });
  if (!inStep.playing || Math.abs(inStep.video - inStep.narration) > 0.35) throw new Error("out of step: " + JSON.stringify(inStep));

  // The film plays on into the second clip and stops at its end.
  await page.waitForFunction(() => decodeURIComponent(document.querySelector(".ed-picture video")?.src || "").includes("/lib/two.webm"), null, T);
  await page.locator(".ed-transport").getByRole("button", { name: "Play", exact: true }).waitFor({ timeout: 20000 });
  await page.getByText("0:03 / 0:03").first().waitFor(T);
  const ended = await page.evaluate(() => [...document.querySelectorAll("audio")].every((a) => a.paused));
  if (!ended) throw new Error("a sound plays on after the film stopped");
  if ((await calls(page, "preview_proxy")).length) throw new Error("a video that plays directly asked for a playback copy");

  // Back to the start: the first clip again, at its in-point.
  await page.getByRole("button", { name: "Go to start" }).click();
  await page.waitForFunction(() => decodeURIComponent(document.querySelector(".ed-picture video")?.src || "").includes("/lib/one.webm"), null, T);
  await page.waitForFunction(() => Math.abs(document.querySelector(".ed-picture video").currentTime - 0.5) < 0.05, null, T);
  const v = await video();
  if (!v.paused) throw new Error("the video plays after going to the start while stopped");
}, { init: editorCommands, initArg: "playback", media });

for (const lang of ["en", "de", "es", "zh-CN"]) {
  await flow(`the editor's monitor, export strip and sound panel fit in ${lang}`, "startup", async (page) => {
    await page.locator(".ed-top").getByText("Narrated cut").waitFor(T);
    await page.locator(".ed-insp .ed-chip").first().waitFor(T);
    await page.evaluate(() => window.__saveAnswers.push("/out/harbour.mp4"));
    await page.locator(".ed-export .btn-primary").click();
    await settle(page, "export");
    await page.evaluate(() => window.__emit("export-progress", { done: 0, total: 2, stage: "trim" }));
    await page.locator(".ed-xprog").waitFor(T);
    const faults = [];
    for (const scope of [".ed-top", ".ed-xprog", ".ed-monitor", ".ed-insp"]) faults.push(...(await page.evaluate(layoutFaults, { scope })));
    if (faults.length) throw new Error(faults.join("\n"));
  }, { init: editorCommands, lang, viewport: { width: 1100, height: 720 } });
}

await close();
process.exit(failed() ? 1 : 0);
