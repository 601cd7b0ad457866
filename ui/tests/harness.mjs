// What the page flows share: a server for the built interface, a test transport in place of
// the desktop bridge, and Debian's Chromium driven by playwright-core.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

// The test transport, installed before the page's scripts run. Commands without a handler
// fail as the back end does for parts it does not have yet.
export function installTransport({ scenario, lang }) {
  const hit = (id, score) => ({ id, path: "/lib/" + id + ".mp4", source: id + " clip", thumb: "", start: 1, end: 5, score, kind: "clip" });
  const handlers = {
    get_settings: () => ({ onboarded: true, model_id: "siglip-b16", language: lang, chat_mode: "", chat_base_url: "", chat_api_key: "", chat_model: "", voice_id: "aria" }),
    load_session: () => ({ sources: ["/lib"], items: [] }),
    library_status: () => ({ missing_paths: [], offline_sources: [] }),
    load_library: () => ({ videos: 3, frames: 120 }),
    classify: () => ({ folders: [], tags: [], colors: [] }),
    classify_paths: () => ({ total: 0, paths: [] }),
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
  if (scenario === "firstrun") handlers.load_session = () => ({ sources: [], items: [] });
  if (scenario === "onboarding" || scenario === "firstrun") {
    handlers.get_settings = () => ({ onboarded: false, model_id: "siglip-b16", language: scenario === "firstrun" ? lang : "", chat_mode: "", chat_base_url: "", chat_api_key: "", chat_model: "", voice_id: "aria" });
    handlers.installed_models = () => [];
    handlers.cache_info = () => ({ thumbs_mb: 1, frames_mb: 2, index_mb: 3, total_mb: 6 });
    // The model host cannot be reached from here.
    handlers.download_model = () => Promise.reject("could not reach the model host: connection refused");
    handlers.share_status = () => ({ available: true, enabled: true, running: true, port: 8080, code: "123456", urls: [], error: null });
  }
  if (scenario === "library" || scenario === "people") {
    // A small library with everything the library screen can show around it: folders with a
    // subfolder, smart folders, tags, colours, people without the face model, a missing file.
    const names = ["red_5", "harbour", "street", "dune", "forest", "snow", "pier", "market"];
    const items = names.map((n, i) => ({
      id: "i" + i, path: (i < 5 ? "/lib/trip/" : "/media/") + n + (i % 3 === 2 ? ".jpg" : ".mp4"), name: n,
      kind: i % 3 === 2 ? "image" : "clip", dur: i % 3 === 2 ? null : 4 + i, w: 1920, h: 1080, size: "4.0 MB",
      format: i % 3 === 2 ? "JPG" : "MP4", ratio: [1.78, 1.33, 0.75][i % 3], thumb: "/cache/" + n + ".jpg",
    }));
    handlers.load_session = () => ({ sources: ["/lib", "/media"], items });
    handlers.library_status = () => ({ missing_paths: ["/media/market.mp4"], offline_sources: [] });
    // Counts, as the window asks for them; the paths of chosen entries come from classify_paths.
    const classes = {
      folders: { Landscape: [0, 3, 4], City: [2, 6] },
      tags: { sunset: [0, 6], clouds: [6], boat: [7] },
      colors: { blue: [1, 5, 6], orange: [0, 3] },
    };
    const hexes = { blue: "#2255aa", orange: "#dd7733" };
    const bucketsOf = (dim) => Object.entries(classes[dim]).map(([key, at]) => ({ key, count: at.length, ...(hexes[key] ? { hex: hexes[key] } : {}) }));
    handlers.classify = (a) => {
      if (a.with_paths !== false) return Promise.reject("the window asked for every path");
      return { folders: bucketsOf("folders"), tags: bucketsOf("tags"), colors: bucketsOf("colors") };
    };
    handlers.classify_paths = (a) => {
      const paths = [...new Set(a.keys.flatMap((k) => classes[a.dim]?.[k] ?? []))].map((i) => items[i].path);
      return { total: paths.length, paths: paths.slice(a.offset ?? 0, a.limit === null || a.limit === undefined ? undefined : (a.offset ?? 0) + a.limit) };
    };
    handlers.get_frames = () => [];
    handlers.get_item_meta = () => ({ tags: ["keeper"], rating: 2 });
    handlers.set_item_meta = () => null;
    handlers.set_item_title = () => null;
    handlers.installed_models = () => [];
    handlers.cache_info = () => ({ thumbs_mb: 1, frames_mb: 2, index_mb: 3, total_mb: 6 });
    handlers.share_status = () => ({ available: true, enabled: false, running: false, port: 8080, code: "123456", urls: [], error: null });
    handlers.list_people = () => [{ id: "p1", name: "", cover: "", faces: 3, clips: 2 }];
    handlers.search = () => [
      { id: "h1", path: "/lib/trip/red_5.mp4", source: "red_5.mp4", thumb: "", start: 1, end: 5, score: 0.31, kind: "clip" },
      { id: "h2", path: "/media/pier.mp4", source: "pier.mp4", thumb: "", start: 0, end: 3, score: 0.29, kind: "clip" },
    ];
    handlers.recorded_date = () => null;
    if (scenario === "people") {
      handlers.installed_models = () => ["faces-yunet-sface"];
      handlers.list_people = () => [
        { id: "p1", name: "Ana", cover: "/cache/p1.jpg", faces: 3, clips: 2 },
        { id: "p2", name: "", cover: "/cache/p2.jpg", faces: 2, clips: 1 },
      ];
      handlers.person_clips = () => [];
    }
  }
  if (scenario === "search") handlers.search = () => [hit("snow-peak", 0.31), hit("glacier", 0.29), hit("beach", 0.1)];
  if (scenario === "people-registry") {
    let people = [
      { id: "p1", name: "Anna", cover: "/faces/p1.jpg", faces: 5, clips: 2 },
      { id: "p2", name: "", cover: "/faces/p2.jpg", faces: 2, clips: 1 },
    ];
    handlers.installed_models = () => ["faces-yunet-sface"];
    handlers.list_people = () => people;
    // Naming p2 like p1 (in another case) merges it into p1, as the back end does.
    handlers.rename_person = (a) => {
      if (a.name.length > 200) return Promise.reject("A person's name may hold at most 200 characters.");
      if (a.id === "p2" && a.name.toLowerCase() === "anna") people = [{ ...people[0], faces: 7, clips: 3 }];
      else people = people.map((p) => (p.id === a.id ? { ...p, name: a.name } : p));
      return people;
    };
    handlers.person_clips = (a) => (a.id === "p1" ? [hit("anna-at-the-beach", 1)] : []);
  }
  if (scenario === "editor" || scenario === "editor-pending") {
    // Saved projects held in the page; one stands from the start.
    const shot = (id, end) => ({ id, path: "/lib/" + id + ".mp4", source: id, thumb: "", start: 0, end, score: 0.5, kind: "clip" });
    const clip = (id, bin, end) => ({ id, binId: bin, label: bin, thumb: "", path: "/lib/" + bin + ".mp4", kind: "clip", srcStart: 0, srcEnd: end });
    const projects = new Map([["p1", { id: "p1", name: "Harbour cut", created_at: 1, updated_at: 1700000000,
      data: { clips: [clip("tl1", "a", 2.5), clip("tl2", "b", 4)], bin: [shot("a", 2.5), shot("b", 4)], scenes: [], aspect: "16:9", resolution: 1080 } }]]);
    let next = 2;
    handlers.list_projects = () => [...projects.values()].map(({ data, ...summary }) => summary);
    handlers.load_project = (a) => projects.get(a.id) ?? null;
    handlers.save_project = (a) => {
      const id = a.input.id ?? "p" + next++;
      projects.set(id, { id, name: a.input.name, created_at: 2, updated_at: 1700000100, data: JSON.parse(JSON.stringify(a.input.data)) });
      return { id, name: a.input.name, created_at: 2, updated_at: 1700000100 };
    };
    handlers.delete_project = (a) => void projects.delete(a.id);
    let pending = scenario === "editor-pending" ? "p1" : null;
    handlers.take_pending_open = () => {
      const p = pending;
      pending = null;
      return p;
    };
    window.__messages = [];
    handlers["plugin:dialog|message"] = (a) => (a.kind === "ask" ? true : void window.__messages.push(a.message));
  }
  if (scenario === "editor-tools") {
    // A cut in 9:16 with a music bed and a voice item. Long work (reframe, erase, beats,
    // transcription) answers only when the flow hands over an answer through __answer.
    const shot = (id, end) => ({ id, path: "/lib/" + id + ".mp4", source: id + ".mov", thumb: "/cache/" + id + ".jpg", start: 0, end, score: 0.5, kind: "clip" });
    const clip = (id, bin, from, to) => ({ id, binId: bin, label: bin + ".mov", thumb: "/cache/" + bin + ".jpg", path: "/lib/" + bin + ".mp4", kind: "clip", srcStart: from, srcEnd: to });
    const audio = (id, kind, path, offset, inPoint, dur, beat) => ({ id, path, gain: 1, offset, inPoint, dur, kind, beat, label: "" });
    const projects = new Map([["p1", { id: "p1", name: "Tools cut", created_at: 1, updated_at: 1700000000,
      data: { clips: [clip("tl1", "harbour", 12, 18), clip("tl2", "pier", 0, 4)], bin: [shot("harbour", 18), shot("pier", 4)], scenes: [],
        aspect: "9:16", resolution: 1080,
        audios: [audio("au1", "music", "/music/bed.mp3", 0, 0, 10, true), audio("au2", "voice", "/voice/talk.wav", 2, 1, 5, false)],
        subtitles: [] } }]]);
    handlers.list_projects = () => [...projects.values()].map(({ data, ...summary }) => summary);
    handlers.load_project = (a) => projects.get(a.id) ?? null;
    handlers.save_project = (a) => {
      const id = a.input.id ?? "p9";
      projects.set(id, { id, name: a.input.name, created_at: 2, updated_at: 1700000100, data: JSON.parse(JSON.stringify(a.input.data)) });
      return { id, name: a.input.name, created_at: 2, updated_at: 1700000100 };
    };
    handlers.installed_models = () => ["whisper-base"];
    window.__waiting = [];
    // The oldest request of that command answers, or the oldest whose `req` holds the fields of `where`.
    window.__answer = (cmd, value, fail, where) => {
      const fits = (w) => !where || Object.entries(where).every(([k, v]) => w.args?.req?.[k] === v);
      const i = window.__waiting.findIndex((w) => w.cmd === cmd && fits(w));
      if (i < 0) throw new Error("nothing waits for " + cmd);
      const [w] = window.__waiting.splice(i, 1);
      if (fail) w.reject(value);
      else w.resolve(value);
    };
    const later = (cmd) => (args) => new Promise((resolve, reject) => window.__waiting.push({ cmd, args, resolve, reject }));
    for (const cmd of ["reframe_clip", "erase_clip", "detect_beats", "transcribe_audio"]) handlers[cmd] = later(cmd);
    handlers["plugin:dialog|save"] = (a) => "/out/" + a.defaultPath;
    window.__messages = [];
    handlers["plugin:dialog|message"] = (a) => (a.kind === "ask" ? true : void window.__messages.push(a.message));
  }
  if (scenario.startsWith("timeline")) {
    // One project handed over at start-up: "timeline" a small cut with subtitles and music,
    // "timeline-N" N clips end to end, with N / 2 music items and N / 2 subtitles beside them.
    const n = scenario === "timeline" ? 3 : Number(scenario.slice("timeline-".length));
    const lens = scenario === "timeline" ? [4, 3, 5] : Array.from({ length: n }, (_, i) => 1.5 + (i % 5) * 0.5);
    const bin = lens.map((len, i) => ({ id: "b" + i, path: "/lib/b" + i + ".mp4", source: "shot " + i, thumb: "/cache/b" + i + ".jpg", start: 0, end: len, score: 0.5, kind: "clip" }));
    const clips = bin.map((b, i) => ({ id: "tl" + (i + 1), binId: b.id, label: b.source, thumb: b.thumb, path: b.path, kind: "clip", srcStart: 0, srcEnd: b.end }));
    let subtitles = [{ id: "tx1", start: 0.5, end: 2, text: "Hello" }, { id: "tx2", start: 5, end: 6.5, text: "" }];
    let audios = [{ id: "au1", path: "/music/bed.mp3", gain: 1, offset: 0, inPoint: 0, dur: 6, kind: "music", beat: false, label: "" }];
    if (scenario !== "timeline") {
      subtitles = Array.from({ length: n >> 1 }, (_, i) => ({ id: "tx" + (i + 1), start: i * 4, end: i * 4 + 3, text: "line " + i }));
      audios = Array.from({ length: n >> 1 }, (_, i) => ({ id: "au" + (i + 1), path: "/music/m" + i + ".mp3", gain: 1, offset: i * 4, inPoint: 0, dur: 3.5, kind: i % 2 ? "voice" : "music", beat: false, label: "" }));
    }
    // The second shot carries a ready narration of its own length, two sentences long.
    const scenes = scenario === "timeline"
      ? [{ id: "s1", line: "The pier.", picks: [bin[1]], chosen: 0, narrationText: "Boats come in. Gulls follow!", narration: { audioPath: "/n/s1.wav", dur: 3, status: "ready", cues: [] } }]
      : [];
    const data = { clips, bin, scenes, aspect: "16:9", resolution: 1080, audios, subtitles };
    handlers.load_project = (a) => (a.id === "p1" ? { id: "p1", name: "Long cut", created_at: 1, updated_at: 1, data } : null);
    let pending = "p1";
    handlers.take_pending_open = () => {
      const p = pending;
      pending = null;
      return p;
    };
  }
  if (scenario === "script") {
    // Script assembly: each scene line finds three shots; saved projects outlive a reload of
    // the page (kept in the page's storage); files named "gone" are missing from disk.
    const line = (q) => String(q).toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
    const shotOf = (id, score, end) => ({ id, path: "/lib/" + id + ".mp4", source: id, thumb: "/cache/" + id + ".jpg", start: 0, end, score, kind: "clip" });
    handlers.expand_query = (a) => String(a.script).split("\n").map((l) => l.trim()).filter(Boolean);
    handlers.search = (a) => {
      const k = line(a.query);
      return [shotOf(k + "-a", 0.9, 4), shotOf(k + "-b", 0.6, 3), shotOf(k + "-gone", 0.3, 2), shotOf(k + "-d", 0.2, 2)];
    };
    handlers.library_status = (a) => ({ missing_paths: (a.paths || []).filter((p) => p.includes("gone")), offline_sources: [] });
    const load = () => JSON.parse(localStorage.getItem("flow.projects") || "{}");
    const store = (all) => localStorage.setItem("flow.projects", JSON.stringify(all));
    handlers.list_projects = () => Object.values(load()).map(({ data, ...summary }) => summary);
    handlers.load_project = (a) => load()[a.id] ?? null;
    handlers.save_project = (a) => {
      const all = load();
      const id = a.input.id ?? "p" + (Object.keys(all).length + 1);
      all[id] = { id, name: a.input.name, created_at: 2, updated_at: 1700000100, data: a.input.data };
      store(all);
      return { id, name: a.input.name, created_at: 2, updated_at: 1700000100 };
    };
    handlers.delete_project = (a) => {
      const all = load();
      delete all[a.id];
      store(all);
    };
    handlers.save_settings = () => null;
    // What the back end hands over with "open-project" is put in by the flow.
    handlers.take_pending_open = () => {
      const p = window.__pending ?? null;
      window.__pending = null;
      return p;
    };
    window.__messages = [];
    handlers["plugin:dialog|message"] = (a) => (a.kind === "ask" ? true : void window.__messages.push(a.message));
  }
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
    mediaUrl: (p) => {
      window.__mediaUrls = (window.__mediaUrls || 0) + 1;
      return "http://asset.localhost/" + encodeURIComponent(p);
    },
    platform: "linux",
  };
}

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const PIXEL = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+A8AAQUBAScY42YAAAAASUVORK5CYII=",
  "base64",
);

export async function startHarness(dist) {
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

const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args });

let failures = 0;
async function flow(name, scenario, body, options = {}) {
  const page = await browser.newPage(options.viewport ? { viewport: options.viewport } : undefined);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(installTransport, { scenario, lang: options.lang || "en" });
  // A flow's own commands, laid over the scenario's (a function run in the page after it).
  if (options.init) await page.addInitScript(options.init, options.initArg);
  // Local files answer with one small grey picture; nothing leaves the machine.
  // A flow may answer some files itself (options.media: (path, request) → what to fulfil, or null).
  await page.route("http://asset.localhost/**", (r) => {
    const path = decodeURIComponent(new URL(r.request().url()).pathname.slice(1));
    const own = options.media ? options.media(path, r.request()) : null;
    r.fulfill(own ?? { status: 200, contentType: "image/png", body: PIXEL });
  });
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
const close = async () => {
  await browser.close();
  server.close();
};
return { url, browser, flow, failed: () => failures, close };
}
