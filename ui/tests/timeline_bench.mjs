// Benchmark, run on demand (not a test): frame times while dragging on the editor's timeline
// in headless Chromium with the test transport. The cut has CLIPS clips (500 unless set) on
// the main track and half as many music/voice items and subtitles on the audio and text
// lanes. After a build:
//   node ui/tests/timeline_bench.mjs build/ui-dist            (from the repository root)
//   CLIPS=2000 STEPS=600 node ui/tests/timeline_bench.mjs build/ui-dist
// Figures are taken as the result grid's scroll figures are: one pointer movement handed to
// the page per animation frame, and the gaps between frames (median, 95th percentile, max),
// in milliseconds; "work" is each frame's own work from its start to style and layout done.
// "idle" is the same loop without a drag: the machine's own frame floor.
import { startHarness } from "./harness.mjs";

const dist = process.argv[2];
if (!dist) {
  console.error("usage: timeline_bench.mjs <built ui folder>");
  process.exit(2);
}
const clips = Number(process.env.CLIPS) || 500;
const steps = Number(process.env.STEPS) || 240;
const { flow, failed, close } = await startHarness(dist);
const T = { timeout: 30000 };

// Presses on the element, moves 2 px a frame (right for the first half, back for the second)
// and releases; with no selector, only waits for frames.
async function measure(page, selector) {
  return page.evaluate(async ({ selector, steps }) => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    // The frame's own work: from its start, through the drag's change and the new drawing, to
    // style and layout done (painting excluded).
    const work = [];
    const frameWork = () => new Promise((r) => requestAnimationFrame((start) => {
      document.body.getBoundingClientRect();
      work.push(performance.now() - start);
      r();
    }));
    const el = selector ? document.querySelector(selector) : null;
    if (selector && !el) throw new Error("nothing to drag at " + selector);
    const box = el ? el.getBoundingClientRect() : { left: 0, top: 0, width: 0, height: 0 };
    let x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    const ev = (type) => new PointerEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, buttons: 1, pointerId: 1, isPrimary: true, pointerType: "mouse" });
    if (el) el.dispatchEvent(ev("pointerdown"));
    await frame();
    const gaps = [];
    let last = performance.now();
    for (let i = 0; i < steps; i++) {
      x += i < steps / 2 ? 2 : -2;
      if (el) window.dispatchEvent(ev("pointermove"));
      await frameWork();
      const now = performance.now();
      gaps.push(now - last);
      last = now;
    }
    if (el) window.dispatchEvent(ev("pointerup"));
    const r = (v) => Math.round(v * 10) / 10;
    const stats = (xs) => {
      xs.sort((a, b) => a - b);
      return { median: r(xs[xs.length >> 1]), p95: r(xs[Math.floor(xs.length * 0.95)]), max: r(xs[xs.length - 1]) };
    };
    return { frames: gaps.length, ...stats(gaps), work: stats(work) };
  }, { selector, steps });
}

await flow(`timeline drags with ${clips} clips`, "timeline-" + clips, async (page) => {
  const tl = page.locator(".tl");
  await tl.getByText(clips + " clips · ").waitFor(T);
  await page.evaluate(() => { document.querySelector(".tl-scroll").scrollLeft = 0; });
  await tl.locator('.tl-clip[data-id="tl1"]').waitFor(T);
  const out = {};
  out.idle = await measure(page, null);
  // The first clip's right edge: every later clip moves with it.
  await tl.locator('.tl-clip[data-id="tl1"]').click();
  out.trimFirstClip = await measure(page, ".tl-clip.tl-sel .tl-handle-r");
  await tl.locator('.tl-sub[data-id="tx2"]').click();
  out.moveSubtitle = await measure(page, '.tl-sub[data-id="tx2"]');
  await tl.locator('.tl-au[data-id="au2"]').click();
  out.moveAudio = await measure(page, '.tl-au[data-id="au2"]');
  // Further along the cut, after scrolling to its middle.
  await page.evaluate(() => { const el = document.querySelector(".tl-scroll"); el.scrollLeft = el.scrollWidth / 2; });
  const mid = tl.locator(".tl-clip").nth(3);
  await mid.waitFor(T);
  await mid.click();
  out.trimMiddleClip = await measure(page, ".tl-clip.tl-sel .tl-handle-r");
  for (const [k, v] of Object.entries(out)) console.log(`     ${k}: ${JSON.stringify(v)}`);
});

await close();
process.exit(failed() ? 1 : 0);
