// Page flows against the built interface in Debian's Chromium, with a test transport in place
// of the desktop bridge:  node page_flow.mjs <built ui folder>
// Every wait is on a condition on the page; nothing waits for a fixed time.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

const dist = process.argv[2];
if (!dist) {
  console.error("usage: page_flow.mjs <built ui folder>");
  process.exit(2);
}
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
  try {
    const body = await readFile(join(dist, path === "/" ? "index.html" : path));
    res.writeHead(200, { "content-type": types[extname(path)] || "text/html" });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/`;

// The test transport, installed before the page's scripts run. Commands without a handler
// fail as the back end does for parts it does not have yet.
function installTransport(scenario) {
  const hit = (id, score) => ({ id, path: "/lib/" + id + ".mp4", source: id + " clip", thumb: "", start: 1, end: 5, score, kind: "clip" });
  const handlers = {
    get_settings: () => ({ onboarded: true, model_id: "siglip-b16", language: "en", chat_mode: "", chat_base_url: "", chat_api_key: "", chat_model: "", voice_id: "aria" }),
    load_session: () => ({ sources: ["/lib"], items: [] }),
    library_status: () => ({ missing_paths: [], offline_sources: [] }),
    load_library: () => ({ videos: 3, frames: 120 }),
    classify: () => ({ folders: [], tags: [], colors: [] }),
    best_covers: () => [],
    pending_imports: () => [],
    take_pending_open: () => null,
    list_item_titles: () => ({}),
    log_frontend: () => null,
    expand_query: (a) => [a.script],
    search_text: () => [],
  };
  if (scenario === "grid") {
    const ratios = [1.78, 1.33, 0.66, 1.5, 1, 0.75];
    const items = [];
    for (let i = 0; i < 50000; i++) {
      const clip = i % 3 !== 1;
      items.push({ id: "g" + i, path: "/lib/g" + i + (clip ? ".mp4" : ".jpg"), name: "shot " + i, kind: clip ? "clip" : "image",
        dur: clip ? 3 + (i % 5) : null, w: 1920, h: 1080, size: "4.0 MB", format: clip ? "MP4" : "JPG", ratio: ratios[i % 6], thumb: "" });
    }
    handlers.load_session = () => ({ sources: ["/lib"], items });
    handlers.get_frames = () => [];
    handlers.get_item_meta = () => ({ tags: ["keeper"], rating: 2 });
    handlers.installed_models = () => [];
    handlers.list_people = () => [{ id: "p1", name: "", cover: "", faces: 3, clips: 2 }];
  }
  if (scenario === "onboarding") {
    handlers.get_settings = () => ({ onboarded: false, model_id: "siglip-b16", language: "", chat_mode: "", chat_base_url: "", chat_api_key: "", chat_model: "", voice_id: "aria" });
    handlers.installed_models = () => [];
    handlers.cache_info = () => ({ thumbs_mb: 1, frames_mb: 2, index_mb: 3, total_mb: 6 });
    // The model host cannot be reached from here.
    handlers.download_model = () => Promise.reject("could not reach the model host: connection refused");
    handlers.share_status = () => ({ available: true, enabled: true, running: true, port: 8080, code: "123456", urls: [], error: null });
  }
  if (scenario === "search") handlers.search = () => [hit("snow-peak", 0.31), hit("glacier", 0.29), hit("beach", 0.1)];
  const listeners = [];
  window.__calls = [];
  window.__emit = (event, payload) => listeners.filter((l) => l.event === event).forEach((l) => l.fn({ event, payload }));
  window.__TOLVANE_IPC__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args });
      const h = handlers[cmd];
      return h ? Promise.resolve(h(args || {})) : Promise.reject("not available yet: " + cmd);
    },
    listen(event, fn) {
      const l = { event, fn };
      listeners.push(l);
      return Promise.resolve(() => listeners.splice(listeners.indexOf(l), 1));
    },
    mediaUrl: (p) => "http://asset.localhost/" + encodeURIComponent(p),
  };
}

const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args });

let failures = 0;
async function flow(name, scenario, body) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(installTransport, scenario);
  try {
    await page.goto(url);
    await body(page);
    if (errors.length) throw new Error("page errors: " + errors.join("; "));
    console.log("ok   " + name);
  } catch (e) {
    failures++;
    console.log("FAIL " + name + "\n     " + String(e).split("\n").join("\n     "));
  } finally {
    await page.close();
  }
}
const T = { timeout: 10000 };

await flow("start-up fills the status bar from the back end", "startup", async (page) => {
  await page.getByText("Index up to date").waitFor(T);
  await page.getByText("100% local · offline").waitFor(T);
  const cmds = await page.evaluate(() => window.__calls.map((c) => c.cmd));
  for (const c of ["get_settings", "load_session", "load_library", "pending_imports"]) {
    if (!cmds.includes(c)) throw new Error("start-up did not call " + c + ": " + cmds.join(","));
  }
});

await flow("a typed search shows the merged results", "search", async (page) => {
  const box = page.getByPlaceholder("Describe a shot", { exact: false });
  await box.click();
  await page.getByText("Try describing").waitFor(T);
  await box.pressSequentially("snowy mountains");
  await page.getByText("snow-peak clip").waitFor(T);
  await page.getByText("glacier clip").waitFor(T);
  // The weak third hit (32 %) is dimmed and not counted.
  await page.getByText("2 matches · ranked by similarity").waitFor(T);
  const searches = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "search").map((c) => c.args));
  // Debounced: far fewer searches than keystrokes (one, unless the machine stalls between
  // keys), and the last one for the whole text.
  const last = searches[searches.length - 1];
  if (searches.length > 3 || last.query !== "snowy mountains" || last.topK !== 48 || last.folder !== null) {
    throw new Error("expected a debounced search for the whole text, got " + JSON.stringify(searches));
  }
  await box.press("Escape");
  await page.getByText("snow-peak clip").waitFor({ state: "detached", ...T });
});

await flow("a missing back end is shown in place", "missing", async (page) => {
  await page.getByPlaceholder("Describe a shot", { exact: false }).fill("harbour at dawn");
  await page.getByText("Search failed: not available yet: search").waitFor(T);
});

await flow("background passes come and go in the status bar", "startup", async (page) => {
  await page.getByText("Index up to date").waitFor(T);
  await page.evaluate(() => window.__emit("speech-progress", { done: 2, total: 10, file: "/lib/a.mp4" }));
  const speech = page.locator('[data-pass="speech"]');
  await speech.getByText("Transcribing speech").waitFor(T);
  if ((await speech.innerText()).replace(/\s+/g, " ").trim() !== "Transcribing speech 3 / 10") {
    throw new Error("speech pass reads " + JSON.stringify(await speech.innerText()));
  }
  await page.evaluate(() => window.__emit("speech-progress", { done: 10, total: 10, file: "/lib/a.mp4" }));
  await speech.waitFor({ state: "detached", ...T });
});

await flow("the places map of a build without a tile server shows its offline overlay", "startup", async (page) => {
  await page.getByText("Index up to date").waitFor(T);
  await page.locator(".sb").getByText("Places", { exact: true }).click();
  await page.locator(".pm-offline").getByText("The map needs an internet connection").waitFor(T);
  await page.getByText("No GPS found yet. Drag media onto the map to place it").waitFor(T);
  await page.getByRole("button", { name: "No location · 0" }).click();
  await page.getByRole("heading", { name: "No location" }).waitFor(T);
});

await flow("the script dialog counts shots and keeps its text", "startup", async (page) => {
  await page.getByRole("button", { name: "Script" }).click();
  await page.getByRole("dialog").waitFor(T);
  await page.getByText("Use example script").click();
  await page.getByText("5 shots").waitFor(T);
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached", ...T });
  await page.getByRole("button", { name: "Script" }).click();
  await page.getByText("5 shots").waitFor(T);
});

await flow("a grid of 50,000 items scrolls with a bounded page and opens the inspector", "grid", async (page) => {
  await page.getByText("50000 items", { exact: true }).waitFor(T);
  // People are known, but without the face model the panel leads to its download.
  await page.getByText("Download the face model").waitFor(T);
  const figures = await page.evaluate(async (step) => {
    const box = document.querySelector(".lv-scroll");
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    let maxCards = 0;
    const gaps = [];
    let last = performance.now();
    // One step per frame (1500 px unless GRID_STEP says otherwise), top to bottom: a far
    // faster scroll than a hand gives.
    for (let y = 0; ; y += step) {
      box.scrollTop = Math.min(y, box.scrollHeight);
      await frame();
      const now = performance.now();
      gaps.push(now - last);
      last = now;
      maxCards = Math.max(maxCards, document.querySelectorAll(".rc").length);
      if (box.scrollTop + box.clientHeight >= box.scrollHeight - 2) break;
    }
    gaps.sort((a, b) => a - b);
    return { steps: gaps.length, maxCards, median: gaps[gaps.length >> 1], p95: gaps[Math.floor(gaps.length * 0.95)], max: gaps[gaps.length - 1],
      bottom: box.scrollTop + box.clientHeight >= box.scrollHeight - 2 };
  }, Number(process.env.GRID_STEP) || 1500);
  console.log("     grid: " + JSON.stringify(figures));
  if (!figures.bottom || figures.maxCards === 0 || figures.maxCards > 400) throw new Error("grid drew " + figures.maxCards + " cards");
  await page.evaluate(() => { document.querySelector(".lv-scroll").scrollTop = 0; });
  await page.locator(".rc").first().click();
  const inspector = page.locator(".in");
  await inspector.getByText("keeper").waitFor(T);
  await inspector.getByText("Video clip").waitFor(T);
  await page.locator(".rc").nth(1).click({ modifiers: ["Shift"] });
  await page.getByText("2 clips selected").waitFor(T);
  await page.keyboard.press("Escape");
  await page.getByText("2 clips selected").waitFor({ state: "detached", ...T });
  // A file the page cannot play asks for a playback copy; without that back end it says so.
  await page.locator(".rc").first().dblclick();
  await page.locator(".pv").getByText("shot 0").waitFor(T);
  await page.locator(".pv").getByText("This video can't be played in the preview.").waitFor(T);
  await page.keyboard.press("Escape");
  await page.locator(".pv").waitFor({ state: "detached", ...T });
});

await flow("onboarding shows the blocked path to a model and a failing download in place", "onboarding", async (page) => {
  page.on("dialog", (d) => d.dismiss());
  const dialog = page.getByRole("dialog", { name: "Welcome to Tolvane" });
  await dialog.waitFor(T);
  // No benchmark back end: its answer stands in the card and the built-in tiers are offered.
  await dialog.getByText("not available yet: benchmark_machine").waitFor(T);
  await dialog.getByText("Download a vector model first to get started").waitFor(T);
  const start = dialog.getByRole("button", { name: "Get started" });
  if (!(await start.isDisabled())) throw new Error("Get started is enabled without an installed model");
  await dialog.getByText("Coming in a later update").waitFor(T);
  await dialog.getByText("Cache 6 MB", { exact: false }).waitFor(T);
  await dialog.getByText("No network connection").waitFor(T);
  await dialog.getByText("815 MB download").click();
  await dialog.getByText("Download failed: could not reach the model host: connection refused").waitFor(T);
  await dialog.getByText("815 MB download").waitFor(T);
  if (!(await start.isDisabled())) throw new Error("Get started is enabled after a failed download");
  const calls = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "download_model").map((c) => c.args.id));
  if (calls.join() !== "siglip-b16") throw new Error("downloads asked: " + calls.join());
});

await browser.close();
server.close();
process.exit(failures ? 1 : 0);
