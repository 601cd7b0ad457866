// Page flows of the editor's timeline under the mouse and the keyboard, against the built
// interface with the test transport:  node timeline_flow.mjs <built ui folder>
// Every wait is on a condition on the page; nothing waits for a fixed time.
import { startHarness } from "./harness.mjs";

const dist = process.argv[2];
if (!dist) {
  console.error("usage: timeline_flow.mjs <built ui folder>");
  process.exit(2);
}
const { flow, failed, close } = await startHarness(dist);
const T = { timeout: 15000 };
const WINDOW = { viewport: { width: 1280, height: 820 } };
const PPS = 56;

const toEnd = (page) => page.evaluate(() => {
  const el = document.querySelector(".tl-scroll");
  el.scrollLeft = el.scrollWidth;
  return el.scrollLeft;
});
const clipOf = (page, id) => page.evaluate((id) => {
  const e = document.querySelector(`.tl-clip[data-id="${id}"]`);
  return e && { dur: +e.dataset.dur, start: +e.dataset.start };
}, id);
const frames = (page, n = 2) => page.evaluate((n) => new Promise((r) => {
  const step = (k) => (k === 0 ? r() : requestAnimationFrame(() => step(k - 1)));
  step(n);
}), n);

// 40 clips of 1.5 to 3.5 s (100 s in all), 20 music and voice items and 20 subtitles.
await flow("a trim on a timeline scrolled to its end moves the edge as far as the pointer", "timeline-40", async (page) => {
  const tl = page.locator(".tl");
  await tl.getByText("40 clips · 1:40").waitFor(T);
  for (const side of ["r", "l"]) {
    await toEnd(page);
    const last = tl.locator('.tl-clip[data-id="tl40"]');
    await last.waitFor(T);
    await last.click({ position: { x: 40, y: 20 } });
    const before = await clipOf(page, "tl40");
    const handle = await tl.locator(`.tl-clip.tl-sel .tl-handle-${side}`).boundingBox();
    const x = handle.x + handle.width / 2;
    const y = handle.y + handle.height / 2;
    const dx = side === "r" ? -80 : 80; // shorter either way
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 8; i++) {
      await page.mouse.move(x + (dx * i) / 8, y);
      await frames(page);
    }
    await page.mouse.up();
    await frames(page);
    const after = await clipOf(page, "tl40");
    const cut = before.dur - after.dur;
    if (Math.abs(cut - 80 / PPS) > 0.06) throw new Error(`the ${side} edge moved ${cut.toFixed(3)} s for 80 px: ${JSON.stringify([before, after])}`);
  }
}, WINDOW);

await flow("Tab moves through every timeline item in order, drawn or not, scrolling the view to each", "timeline-40", async (page) => {
  const tl = page.locator(".tl");
  await tl.getByText("40 clips · 1:40").waitFor(T);
  // The view at its end, as after assembling a rough cut: the first clips are not drawn.
  await toEnd(page);
  await page.waitForFunction(() => !document.querySelector('.tl-clip[data-id="tl1"]'), null, T);
  await tl.locator(".tl-scroll").focus();
  const want = [
    ...Array.from({ length: 40 }, (_, i) => "clip:tl" + (i + 1)),
    ...Array.from({ length: 20 }, (_, i) => "audio:au" + (i + 1)),
    ...Array.from({ length: 20 }, (_, i) => "sub:tx" + (i + 1)),
  ];
  const seen = [];
  let previous = null;
  for (let i = 0; i < want.length; i++) {
    await page.keyboard.press("Tab");
    const handle = await page.waitForFunction((prev) => {
      const el = document.activeElement;
      return el && el.dataset.tab && el.dataset.tab !== prev ? el : null;
    }, previous, T).catch(() => null);
    const now = handle && (await handle.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const view = document.querySelector(".tl-scroll").getBoundingClientRect();
      return { tab: el.dataset.tab, visible: box.left < view.right && box.right > view.left };
    }));
    if (!now) throw new Error("Tab went nowhere after " + JSON.stringify(seen.slice(-3)) + ": " + (await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))));
    if (!now.visible) throw new Error(now.tab + " has the focus outside the view");
    seen.push(now.tab);
    previous = now.tab;
  }
  if (JSON.stringify(seen) !== JSON.stringify(want)) throw new Error("visited " + JSON.stringify(seen));
  // Shift+Tab goes back one; after the last item Tab leaves the timeline.
  await page.keyboard.press("Shift+Tab");
  await page.waitForFunction(() => document.activeElement?.dataset.tab === "sub:tx19", null, T);
  await page.keyboard.press("Tab");
  await page.waitForFunction(() => document.activeElement?.dataset.tab === "sub:tx20", null, T);
  await page.keyboard.press("Tab");
  await page.waitForFunction(() => !document.querySelector(".tl-scroll").contains(document.activeElement), null, T);
}, WINDOW);

await flow("an open menu keeps the editor's keys and Escape closes it", "timeline", async (page) => {
  const tl = page.locator(".tl");
  const bar = page.locator(".ed-top");
  await tl.getByText("3 clips · 0:12").waitFor(T);
  const ruler = await tl.locator(".tl-ruler").boundingBox();
  const area = await tl.locator(".tl-scroll").boundingBox();
  await page.mouse.click(area.x + 2 * PPS, ruler.y + 12);
  await page.waitForFunction(() => document.querySelector(".tl-playhead")?.dataset.time === "2", null, T);
  for (const [opener, name] of [[bar.getByTitle("Project menu"), "the project menu"], [bar.getByRole("button", { name: "Export to NLE" }), "the editing-program menu"]]) {
    await opener.click();
    await page.getByRole("menu").waitFor(T);
    await page.keyboard.press("s");
    await page.keyboard.press("Delete");
    await frames(page);
    if ((await tl.locator(".tl-clip").count()) !== 3) throw new Error("a key went under " + name);
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached", ...T });
  }
  // With the menus closed the keys are the editor's again.
  await page.keyboard.press("s");
  await tl.getByText("4 clips · 0:12").waitFor(T);
}, WINDOW);

await close();
process.exit(failed() ? 1 : 0);
