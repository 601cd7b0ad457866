// Benchmark, run on demand (not a test): frame times while the library grid of ITEMS cards
// (50,000 unless set) is scrolled at scrollbar-drag speed, STEP px a frame (1,500 unless set),
// top to bottom, in headless Chromium with the test transport. Every card has a thumbnail (the
// harness answers each with one small picture) unless THUMBS=0. After a build:
//   node ui/tests/grid_bench.mjs build/ui-dist            (from the repository root)
//   STEP=400 PROFILE=1 node ui/tests/grid_bench.mjs build/ui-dist
// Figures: the gaps between frames (median, 95th percentile, max) and the frame rate they give,
// in milliseconds; "work" is each frame's own work from its start to style and layout done;
// "idle" is the same loop without scrolling, the machine's own frame floor. PROFILE=1 adds the
// functions with the most self time during the scroll (a CPU profile over the DevTools protocol).
import { startHarness } from "./harness.mjs";

const dist = process.argv[2];
if (!dist) {
  console.error("usage: grid_bench.mjs <built ui folder>");
  process.exit(2);
}
const step = Number(process.env.STEP) || 1500;
const count = Number(process.env.ITEMS) || 50000;
const thumbs = process.env.THUMBS !== "0";
const { flow, failed, close } = await startHarness(dist);
const T = { timeout: 60000 };

// The grid scenario's library, with COUNT items that all have thumbnails.
function withThumbs({ count, thumbs }) {
  const ipc = window.__TOLVANE_IPC__;
  const base = ipc.invoke;
  ipc.invoke = (cmd, args) => {
    if (cmd !== "load_session") return base(cmd, args);
    return base(cmd, args).then((s) => {
      const items = [];
      for (let i = 0; i < count; i++) {
        const it = s.items[i % s.items.length];
        items.push({ ...it, id: "g" + i, path: it.path.replace(/g\d+/, "g" + i), name: "shot " + i, thumb: thumbs ? "/cache/g" + i + ".jpg" : "" });
      }
      return { ...s, items };
    });
  };
}

async function measure(page, scrollStep) {
  return page.evaluate(async (step) => {
    const box = document.querySelector(".lv-scroll");
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const work = [];
    const frameWork = () => new Promise((r) => requestAnimationFrame((start) => {
      document.body.getBoundingClientRect();
      work.push(performance.now() - start);
      r();
    }));
    box.scrollTop = 0;
    await frame();
    await frame();
    const gaps = [];
    let maxCards = 0;
    let last = performance.now();
    for (let y = 0, n = 0; ; y += step, n++) {
      if (step > 0) box.scrollTop = Math.min(y, box.scrollHeight);
      await frameWork();
      const now = performance.now();
      gaps.push(now - last);
      last = now;
      maxCards = Math.max(maxCards, document.querySelectorAll(".rc").length);
      if (step > 0 ? box.scrollTop + box.clientHeight >= box.scrollHeight - 2 : n >= 240) break;
    }
    const r = (v) => Math.round(v * 10) / 10;
    const mean = gaps.reduce((s, g) => s + g, 0) / gaps.length;
    const stats = (xs) => {
      xs.sort((a, b) => a - b);
      return { median: r(xs[xs.length >> 1]), p95: r(xs[Math.floor(xs.length * 0.95)]), max: r(xs[xs.length - 1]) };
    };
    return { frames: gaps.length, fps: r(1000 / mean), ...stats(gaps), work: stats(work), maxCards };
  }, scrollStep);
}

await flow(`grid of ${count} cards${thumbs ? "" : " without thumbnails"} scrolled ${step} px a frame`, "grid", async (page) => {
  await page.getByText(count + " items", { exact: true }).waitFor(T);
  await page.locator(".rc").first().waitFor(T);
  const out = { idle: await measure(page, 0) };
  let profiler = null;
  if (process.env.PROFILE) {
    profiler = await page.context().newCDPSession(page);
    await profiler.send("Profiler.enable");
    await profiler.send("Profiler.setSamplingInterval", { interval: 200 });
    await profiler.send("Profiler.start");
  }
  out.scroll = await measure(page, step);
  for (const [k, v] of Object.entries(out)) console.log(`     ${k}: ${JSON.stringify(v)}`);
  if (profiler) {
    const { profile } = await profiler.send("Profiler.stop");
    const self = new Map();
    const dt = new Map(profile.nodes.map((n) => [n.id, 0]));
    profile.samples.forEach((id, i) => dt.set(id, dt.get(id) + (profile.timeDeltas[i] || 0)));
    for (const n of profile.nodes) {
      const f = n.callFrame;
      const key = (f.functionName || "(anonymous)") + " " + (f.url.split("/").pop() || "") + ":" + f.lineNumber;
      self.set(key, (self.get(key) || 0) + dt.get(n.id));
    }
    const total = [...self.values()].reduce((s, v) => s + v, 0);
    const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15);
    for (const [k, v] of top) console.log(`     ${((100 * v) / total).toFixed(1).padStart(5)} %  ${k}`);
  }
}, { init: withThumbs, initArg: { count, thumbs } });

await close();
process.exit(failed() ? 1 : 0);
