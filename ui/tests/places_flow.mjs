// The places map against the built interface in Debian's Chromium, with a test transport and a
// local map-tile server on 127.0.0.1 (a dark style of generated PNG tiles):
//   node places_flow.mjs
// The interface is built here with the tile server's address, as a deployment build would be.
// Every wait is on a condition on the page; nothing waits for a fixed time.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import { chromium } from "playwright-core";

const uiDir = join(dirname(fileURLToPath(import.meta.url)), "..");

// --- The tile server: style, solid-colour PNG tiles and empty glyph ranges. -----------------
const TILE = [60, 40, 90];
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function solidPng(size, [r, g, b]) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const row = Buffer.alloc(1 + size * 3);
  for (let x = 0; x < size; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(new Array(size).fill(row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", ihdr),
    pngChunk("IDAT", deflateSync(raw)),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}
const tilePng = solidPng(256, TILE);
const tileRequests = [];
const tileServer = createServer((req, res) => {
  const path = new URL(req.url, "http://x").pathname;
  const cors = { "access-control-allow-origin": "*" };
  if (path === "/styles/dark") {
    res.writeHead(200, { ...cors, "content-type": "application/json" });
    res.end(JSON.stringify({
      version: 8,
      name: "dark",
      glyphs: origin + "/fonts/{fontstack}/{range}.pbf",
      sources: { base: { type: "raster", tiles: [origin + "/tiles/{z}/{x}/{y}.png"], tileSize: 256, attribution: "© Test tiles" } },
      layers: [{ id: "base", type: "raster", source: "base" }],
    }));
  } else if (/^\/tiles\/\d+\/\d+\/\d+\.png$/.test(path)) {
    tileRequests.push(path);
    res.writeHead(200, { ...cors, "content-type": "image/png" });
    res.end(tilePng);
  } else if (path.startsWith("/fonts/Noto%20Sans%20Regular/") || path.startsWith("/fonts/Noto Sans Regular/")) {
    // No glyphs in the range: the cluster counts go undrawn, everything else stands.
    res.writeHead(200, { ...cors, "content-type": "application/x-protobuf" });
    res.end();
  } else {
    res.writeHead(404, cors).end();
  }
});
await new Promise((r) => tileServer.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${tileServer.address().port}`;

// --- The interface, built with that server's address. ----------------------------------------
const dist = mkdtempSync(join(tmpdir(), "tolvane-places-ui-"));
const built = spawnSync(process.execPath, [join(uiDir, "node_modules/vite/bin/vite.js"), "build", "--logLevel", "warn"], {
  cwd: uiDir,
  env: { ...process.env, TOLVANE_UI_OUT: dist, TOLVANE_MAP_SERVER: origin },
  stdio: "inherit",
});
if (built.status !== 0) {
  console.error("building the interface failed");
  process.exit(1);
}

// The page is served under the policy the desktop program sends for this tile origin.
const csp = [
  "default-src 'self'",
  "script-src 'self'",
  `img-src 'self' asset: http://asset.localhost https://asset.localhost data: blob: ${origin}`,
  "media-src 'self' asset: http://asset.localhost https://asset.localhost blob:",
  "style-src 'self' 'unsafe-inline'",
  `connect-src 'self' ipc: http://ipc.localhost ${origin}`,
  "worker-src 'self' blob:",
].join("; ");
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const pageServer = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
  try {
    const body = await readFile(join(dist, path === "/" ? "index.html" : path));
    res.writeHead(200, { "content-type": types[extname(path)] || "text/html", "content-security-policy": csp });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => pageServer.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${pageServer.address().port}/`;

// --- The test transport: a library of seven files, four of them located. -----------------------
function installTransport() {
  const SYDNEY = `/lib/<b>Tom & Jerry's "cut".jpg`;
  const names = ["paris.jpg", "tokyo-1.jpg", "tokyo-2.jpg", `<b>Tom & Jerry's "cut".jpg`, "unplaced-1.mp4", "unplaced-2.jpg", "unplaced-3.jpg"];
  const items = names.map((n, i) => ({
    id: "i" + i, path: "/lib/" + n, name: n.replace(/\.[^.]+$/, ""), kind: n.endsWith(".mp4") ? "clip" : "image",
    dur: n.endsWith(".mp4") ? 4 : null, w: 1920, h: 1080, size: "1.0 MB", format: "JPG", ratio: 1.5, thumb: "",
  }));
  let places = [
    { path: "/lib/paris.jpg", lat: 48.8566, lon: 2.3522, manual: false, place: { city: "Paris", region: "Île-de-France", country: "France" } },
    { path: "/lib/tokyo-1.jpg", lat: 35.6762, lon: 139.6503, manual: false, place: { city: "Tokyo", region: "Tokyo", country: "Japan" } },
    { path: "/lib/tokyo-2.jpg", lat: 35.6762, lon: 139.6503, manual: false, place: { city: "Tokyo", region: "Tokyo", country: "Japan" } },
    { path: SYDNEY, lat: -33.8688, lon: 151.2093, manual: true, place: null },
  ];
  const handlers = {
    get_settings: () => ({ onboarded: true, model_id: "siglip-b16", language: "en", chat_mode: "", chat_base_url: "", chat_api_key: "", chat_model: "", voice_id: "aria" }),
    load_session: () => ({ sources: ["/lib"], items }),
    library_status: () => ({ missing_paths: [], offline_sources: [] }),
    load_library: () => ({ videos: 1, frames: 10 }),
    classify: () => ({ folders: [], tags: [], colors: [] }),
    best_covers: () => [],
    pending_imports: () => [],
    take_pending_open: () => null,
    list_item_titles: () => ({}),
    log_frontend: () => null,
    get_frames: () => [],
    get_item_meta: () => ({ tags: [], rating: 0 }),
    installed_models: () => [],
    list_people: () => [],
    list_places: () => places,
    set_place: ({ paths, lat, lon }) => {
      places = places.filter((p) => !paths.includes(p.path)).concat(paths.map((path) => ({ path, lat, lon, manual: true, place: null })));
      return places;
    },
    clear_place: ({ paths }) => {
      places = places.filter((p) => !(p.manual && paths.includes(p.path)));
      return places;
    },
  };
  window.__calls = [];
  window.__TOLVANE_IPC__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args });
      const h = handlers[cmd];
      return h ? Promise.resolve(h(args || {})) : Promise.reject("not available yet: " + cmd);
    },
    listen: () => Promise.resolve(() => {}),
    mediaUrl: (p) => "http://asset.localhost/" + encodeURIComponent(p),
  };
}

// --- Reading the drawn map: blobs of the point colours in a screenshot of the map's box. -----
async function blobs(page) {
  const png = (await page.locator(".pm-map").screenshot()).toString("base64");
  return page.evaluate(async ({ png, tile }) => {
    // The overlays and controls drawn over the map are not part of it.
    const base = document.querySelector(".pm-map").getBoundingClientRect();
    const masks = [...document.querySelectorAll(".pm-modes, .pm-hint, .maplibregl-ctrl")].map((el) => {
      const r = el.getBoundingClientRect();
      return { l: r.left - base.left, t: r.top - base.top, r: r.right - base.left, b: r.bottom - base.top };
    });
    const masked = (x, y) => masks.some((m) => x >= m.l - 1 && x <= m.r + 1 && y >= m.t - 1 && y <= m.b + 1);
    const bytes = Uint8Array.from(atob(png), (ch) => ch.charCodeAt(0));
    const bmp = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const g = c.getContext("2d");
    g.drawImage(bmp, 0, 0);
    const { data, width, height } = g.getImageData(0, 0, bmp.width, bmp.height);
    const kindAt = (i) => {
      const r = data[i], gg = data[i + 1], b = data[i + 2];
      if (r > 220 && gg > 120 && gg < 190 && b < 80) return "orange";
      if (r < 90 && gg > 110 && gg < 190 && b > 200) return "blue";
      if (Math.abs(r - tile[0]) < 4 && Math.abs(gg - tile[1]) < 4 && Math.abs(b - tile[2]) < 4) return "tile";
      return "";
    };
    const kinds = new Array(width * height);
    let tilePixels = 0;
    for (let p = 0; p < width * height; p++) {
      kinds[p] = masked(p % width, Math.floor(p / width)) ? "" : kindAt(p * 4);
      if (kinds[p] === "tile") tilePixels++;
    }
    const seen = new Uint8Array(width * height);
    const out = [];
    for (let p = 0; p < width * height; p++) {
      const k = kinds[p];
      if (seen[p] || (k !== "orange" && k !== "blue")) continue;
      const stack = [p];
      seen[p] = 1;
      let n = 0, sx = 0, sy = 0;
      while (stack.length) {
        const q = stack.pop();
        const x = q % width, y = (q - x) / width;
        n++, sx += x, sy += y;
        for (const [nx, ny] of [[x + 1, y], [x - 1, y], [x, y + 1], [x, y - 1]]) {
          const r = ny * width + nx;
          if (nx >= 0 && ny >= 0 && nx < width && ny < height && !seen[r] && kinds[r] === k) {
            seen[r] = 1;
            stack.push(r);
          }
        }
      }
      if (n >= 40) out.push({ kind: k, x: sx / n, y: sy / n, area: n });
    }
    return { blobs: out, tileShare: tilePixels / (width * height) };
  }, { png, tile: TILE });
}
async function waitForBlobs(page, want) {
  let last;
  for (let i = 0; i < 200; i++) {
    last = await blobs(page);
    const count = (k) => last.blobs.filter((b) => b.kind === k).length;
    const fits = (k) => (Array.isArray(want[k]) ? count(k) >= want[k][0] && count(k) <= want[k][1] : count(k) === want[k]);
    if (fits("orange") && fits("blue") && last.tileShare > 0.5) return last;
    await page.waitForTimeout(100);
  }
  throw new Error("the map shows " + JSON.stringify(last) + ", expected " + JSON.stringify(want));
}
async function clickBlob(page, b) {
  const box = await page.locator(".pm-map").boundingBox();
  await page.mouse.click(box.x + b.x, box.y + b.y);
}

const args = ["--headless", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args });

let failures = 0;
async function flow(name, body) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy/.test(m.text())) errors.push(m.text());
  });
  await page.addInitScript(installTransport);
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
const T = { timeout: 15000 };
const openPlaces = async (page) => {
  await page.getByText("7 items", { exact: true }).waitFor(T);
  await page.locator(".sb").getByText("Places", { exact: true }).click();
  await page.locator(".pm-map canvas.maplibregl-canvas").waitFor(T);
};
const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const popup = (page) => page.locator(".places-popup");

await flow("the map draws tiles, points and a cluster with the attribution", async (page) => {
  await openPlaces(page);
  // Paris and Sydney are points, the two Tokyo files one cluster at a single spot.
  const seen = await waitForBlobs(page, { orange: 1, blue: 2 });
  if (tileRequests.length === 0) throw new Error("no tile was asked for");
  const attribution = page.locator(".maplibregl-ctrl-attrib");
  await attribution.getByText("Place names © GeoNames").waitFor({ state: "attached", ...T });
  await attribution.getByText("© Test tiles").waitFor({ state: "attached", ...T });
  const sydney = seen.blobs.find((b) => b.kind === "orange");
  const [paris, tokyo] = seen.blobs.filter((b) => b.kind === "blue").sort((a, b) => a.x - b.x);
  if (!(paris.x < tokyo.x && tokyo.x < sydney.x && paris.y < tokyo.y && tokyo.y < sydney.y)) {
    throw new Error("points out of place: " + JSON.stringify(seen.blobs));
  }
  if (!(tokyo.area > 2 * paris.area)) throw new Error("the cluster is not drawn larger than a point: " + JSON.stringify(seen.blobs));
  // In view: the four located files.
  await page.getByText("4 items", { exact: true }).waitFor(T);

  // Files at one spot open one popup instead of zooming in.
  await clickBlob(page, tokyo);
  await popup(page).getByText("Tokyo, Japan").waitFor(T);
  await popup(page).getByText("tokyo-1.jpg").waitFor(T);
  await popup(page).getByText("tokyo-2.jpg").waitFor(T);
  if ((await popup(page).getByText("Remove location").count()) !== 0) throw new Error("remove offered for automatic places");

  // A hand-set place: its name is shown as text, never as markup, and can be removed.
  await clickBlob(page, sydney);
  await popup(page).getByText("Unnamed place").waitFor(T);
  await popup(page).getByText(`<b>Tom & Jerry's "cut".jpg`, { exact: true }).waitFor(T);
  if ((await popup(page).locator("b").count()) !== 0) throw new Error("the file name was read as markup");
  await popup(page).getByRole("button", { name: "Remove location" }).click();
  await popup(page).waitFor({ state: "detached", ...T });
  const cleared = await calls(page, "clear_place");
  if (JSON.stringify(cleared) !== JSON.stringify([{ paths: [`/lib/<b>Tom & Jerry's "cut".jpg`] }])) {
    throw new Error("clear_place asked " + JSON.stringify(cleared));
  }
  await waitForBlobs(page, { orange: 0, blue: 2 });
  await page.getByText("No location · 4").waitFor(T);
});

await flow("modes filter the grid and a card dropped on the map is placed there", async (page) => {
  await openPlaces(page);
  await waitForBlobs(page, { orange: 1, blue: 2 });
  await page.getByText("Drag media onto the map to set or change its location").waitFor(T);
  await page.getByRole("button", { name: "No location · 3" }).click();
  await page.getByRole("heading", { name: "No location" }).waitFor(T);
  await page.getByText("3 items", { exact: true }).waitFor(T);
  // Panning in this mode leaves the grid alone.
  const map = await page.locator(".pm-map").boundingBox();
  await page.mouse.move(map.x + map.width / 2, map.y + map.height - 30);
  await page.mouse.down();
  await page.mouse.move(map.x + map.width / 2 - 200, map.y + map.height - 30, { steps: 8 });
  await page.mouse.up();
  await page.getByText("3 items", { exact: true }).waitFor(T);

  // A press that moves less than 6 px is a click: it selects and places nothing.
  const second = page.locator('.rc[data-card-id="i5"]');
  const b2 = await second.boundingBox();
  await page.mouse.move(b2.x + b2.width / 2, b2.y + b2.height / 2);
  await page.mouse.down();
  await page.mouse.move(b2.x + b2.width / 2 + 3, b2.y + b2.height / 2 + 3);
  await page.mouse.up();
  await page.locator('.rc[data-card-id="i5"][data-selected="true"]').waitFor(T);
  await page.locator('.rc[data-card-id="i6"]').click({ modifiers: ["Shift"] });
  await page.locator('.rc[data-card-id="i6"][data-selected="true"]').waitFor(T);

  const dragCard = async (id, x, y) => {
    const b = await page.locator(`.rc[data-card-id="${id}"]`).boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await page.mouse.down();
    await page.mouse.move(map.x + x, map.y + y, { steps: 12 });
    await page.locator(".map-drag-ghost").waitFor(T);
    await page.locator(".pm-drop").waitFor(T);
    await page.mouse.up();
    await page.locator(".map-drag-ghost").waitFor({ state: "detached", ...T });
    await page.locator(".pm-drop").waitFor({ state: "detached", ...T });
  };
  const checkPlaced = (asked, n, paths) => {
    const a = asked[n];
    if (asked.length !== n + 1 || JSON.stringify([...a.paths].sort()) !== JSON.stringify(paths) ||
        !(Math.abs(a.lat) <= 90 && Math.abs(a.lon) <= 180)) {
      throw new Error("set_place asked " + JSON.stringify(asked));
    }
  };
  // A card outside the selection drags only itself.
  const A = [120, map.height - 70], B = [260, map.height - 70];
  await dragCard("i4", ...A);
  checkPlaced(await calls(page, "set_place"), 0, ["/lib/unplaced-1.mp4"]);
  await page.getByRole("button", { name: "No location · 2" }).waitFor(T);
  await page.getByText("2 items", { exact: true }).waitFor(T);
  // A selected card drags the whole selection; both land on one spot and form a cluster.
  await dragCard("i5", ...B);
  checkPlaced(await calls(page, "set_place"), 1, ["/lib/unplaced-2.jpg", "/lib/unplaced-3.jpg"]);
  await page.getByRole("button", { name: "No location · 0" }).waitFor(T);
  // Blue: Paris, both clusters, and maybe a copy of Paris where the panned map shows the world twice.
  const after = await waitForBlobs(page, { orange: 2, blue: [3, 4] });
  // The map keeps its centre when the inspector comes or goes, so the points are checked at the
  // drop height and at the drops' distance from each other.
  const onRow = after.blobs.filter((b) => Math.abs(b.y - A[1]) < 6);
  const pa = onRow.find((b) => b.kind === "orange"), pb = onRow.find((b) => b.kind === "blue");
  if (!pa || !pb || Math.abs(pb.x - pa.x - (B[0] - A[0])) > 6) {
    throw new Error("no points where the cards were dropped: " + JSON.stringify(after.blobs));
  }
  // The releases opened nothing.
  if ((await page.locator(".pv").count()) !== 0) throw new Error("a release opened the preview");
  await page.getByRole("button", { name: "In view" }).click();
  await page.getByText("7 items", { exact: true }).waitFor(T);
});

// With the tile server gone, the map says so and the rest keeps working.
await new Promise((r) => {
  tileServer.close(r);
  tileServer.closeAllConnections();
});
await flow("without the tile server the map shows its offline overlay", async (page) => {
  await openPlaces(page);
  await page.locator(".pm-offline").getByText("The map needs an internet connection").waitFor(T);
  // It says that nothing can be placed on it instead of inviting a drag.
  await page.locator(".pm-hint").getByText("The map is offline: media dropped on it cannot be placed").waitFor(T);
  await page.getByRole("button", { name: "No location · 3" }).click();
  await page.getByText("3 items", { exact: true }).waitFor(T);
  // The offline map takes no drop, and no drag starts: a place set there could be neither seen
  // nor removed.
  const map = await page.locator(".pm-map").boundingBox();
  const card = await page.locator('.rc[data-card-id="i4"]').boundingBox();
  await page.mouse.move(card.x + card.width / 2, card.y + card.height / 2);
  await page.mouse.down();
  await page.mouse.move(map.x + map.width / 2, map.y + map.height / 2, { steps: 12 });
  const dragged = await page.locator(".map-drag-ghost, .pm-drop").count();
  await page.mouse.up();
  if (dragged !== 0) throw new Error("a card is dragged onto the offline map");
  if ((await calls(page, "set_place")).length !== 0) throw new Error("a drop on the offline map set a place");
  // In view: the located files the first view shows (the map is not fitted before it loads).
  await page.getByRole("button", { name: "In view" }).click();
  await page.getByRole("heading", { name: "Places" }).waitFor(T);
  await page.locator('.rc[data-card-id="i4"]').waitFor({ state: "detached", ...T });
  await page.locator('.rc[data-card-id="i0"]').waitFor(T);
});

await browser.close();
pageServer.close();
rmSync(dist, { recursive: true, force: true });
process.exit(failures ? 1 : 0);
