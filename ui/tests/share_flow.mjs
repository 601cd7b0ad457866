// The sharing page in Debian's Chromium against the real sharing server on 127.0.0.1, at a
// phone viewport and a desktop one:  node share_flow.mjs <tolvane_test_share_server>
// Every wait is on a condition on the page; nothing waits for a fixed time.
import { spawn } from "node:child_process";
import { mkdtemp, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const helper = process.argv[2];
if (!helper) {
  console.error("usage: share_flow.mjs <tolvane_test_share_server>");
  process.exit(2);
}
const work = await mkdtemp(join(tmpdir(), "tolvane-share-flow-"));
const server = spawn(helper, [work], { stdio: ["pipe", "pipe", "inherit"] });
const port = await new Promise((resolve, reject) => {
  let out = "";
  server.stdout.on("data", (d) => {
    out += d;
    const m = /PORT (\d+)/.exec(out);
    if (m) resolve(Number(m[1]));
  });
  server.on("exit", (code) => reject(new Error("the sharing server ended with " + code)));
});
const base = `http://127.0.0.1:${port}/`;
const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args });
const T = { timeout: 15000 };
let failures = 0;

async function flow(name, viewport, body) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error" && !/status of 40[14]/.test(m.text())) errors.push(m.text()); });
  try {
    await body(page);
    if (errors.length) throw new Error("page errors: " + errors.join(" | "));
    console.log("ok   " + name);
  } catch (e) {
    failures++;
    console.log("FAIL " + name + ": " + (e && e.stack ? e.stack : e));
  } finally {
    await context.close();
  }
}

async function noSideways(page, width) {
  const w = await page.evaluate(() => document.documentElement.scrollWidth);
  if (w > width) throw new Error(`the page is ${w}px wide in a ${width}px window`);
}

for (const [label, viewport] of [["phone", { width: 390, height: 844 }], ["desktop", { width: 1280, height: 800 }]]) {
  await flow(`${label}: log in, search, watch a clip with byte ranges, download a cut`, viewport, async (page) => {
    const ranges = [];
    page.on("response", (r) => {
      if (r.url().includes("/m/")) ranges.push([r.status(), r.request().headers()["range"] || ""]);
    });
    await page.goto(base);
    await page.locator("#login").waitFor({ state: "visible", ...T });
    await noSideways(page, viewport.width);
    const code = page.locator("#code");
    await code.fill("1111");
    await page.getByRole("button", { name: "Enter" }).click();
    await page.getByText("Wrong access code.").waitFor(T);
    await code.fill(" 2468 ");
    await page.getByRole("button", { name: "Enter" }).click();
    await page.getByText("Search the shared library by describing").waitFor(T);
    const cookies = await page.context().cookies();
    const c = cookies.find((x) => x.name === "tolvane_share");
    if (!c || !c.httpOnly || c.sameSite !== "Strict") throw new Error("session cookie: " + JSON.stringify(cookies));
    if (await page.evaluate(() => document.cookie.includes("tolvane_share"))) throw new Error("cookie readable by script");

    const q = page.locator("#q");
    await q.fill(" a ");
    await page.getByRole("button", { name: "Search" }).click();
    await page.getByText("Type at least 2 characters.").waitFor(T);
    await q.fill("nothing here");
    await page.getByRole("button", { name: "Search" }).click();
    await page.getByText("No results.").waitFor(T);
    await q.fill("waves on a beach");
    await page.getByRole("button", { name: "Search" }).click();
    const cards = page.locator("#grid .card");
    await cards.nth(1).waitFor(T);
    if ((await cards.count()) !== 2) throw new Error("expected two cards");
    await page.getByText("0:01 - 0:04").waitFor(T);
    await page.getByText("\u201clook at the waves\u201d").waitFor(T);
    await page.waitForFunction(() => [...document.querySelectorAll("#grid img")].every((i) => i.complete && i.naturalWidth > 0), null, T);
    await noSideways(page, viewport.width);
    if (label === "phone") {
      const [form, bar] = await Promise.all([page.locator("#searchForm").boundingBox(), page.locator(".bar").boundingBox()]);
      if (form.width < bar.width - 40) throw new Error("the search form does not take its own row on a phone");
    }

    await cards.nth(0).click();
    await page.locator("#dlg").waitFor({ state: "visible", ...T });
    await page.waitForFunction(() => {
      const v = document.querySelector("#viewer video");
      return v && v.readyState >= 1 && v.duration > 7;
    }, null, T);
    if (!ranges.some(([s, r]) => s === 206 && r.startsWith("bytes="))) throw new Error("no byte-range answer: " + JSON.stringify(ranges));
    if (await page.locator("#dWarn").isVisible()) throw new Error("viewer warning shown");
    const clip = page.locator("#dClip");
    if ((await clip.textContent()) !== "Download clip (0:01 - 0:04)") throw new Error("clip link: " + (await clip.textContent()));
    const [download] = await Promise.all([page.waitForEvent("download", T), clip.click()]);
    if (download.suggestedFilename() !== "beach walk_0m01s-0m04s.webm") throw new Error("cut named " + download.suggestedFilename());
    const saved = join(work, label + "-cut.webm");
    await download.saveAs(saved);
    if ((await stat(saved)).size < 1000) throw new Error("the cut is nearly empty");
    await page.keyboard.press("Escape");
    await page.locator("#dlg").waitFor({ state: "hidden", ...T });
    if (await page.evaluate(() => document.querySelector("#viewer video")?.getAttribute("src"))) throw new Error("the stream was not dropped");

    await cards.nth(1).click();
    await page.locator("#viewer img").waitFor(T);
    if (await clip.isVisible()) throw new Error("a photo offers a clip");
    await page.waitForFunction(() => document.querySelector("#viewer img").naturalWidth === 640, null, T);
    await page.locator("#dClose").click();

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.locator("#login").waitFor({ state: "visible", ...T });
  });
}

await flow("German texts with ?lang=de and a remembered session", { width: 390, height: 844 }, async (page) => {
  await page.goto(base + "?lang=de");
  await page.getByRole("button", { name: "Öffnen" }).waitFor(T);
  if ((await page.evaluate(() => document.documentElement.lang)) !== "de") throw new Error("lang attribute");
  await page.locator("#code").fill("2468");
  await page.getByRole("button", { name: "Öffnen" }).click();
  await page.locator("#app").waitFor({ state: "visible", ...T });
  await page.reload();
  await page.locator("#app").waitFor({ state: "visible", ...T });
});

await browser.close();
server.stdin.end();
await new Promise((r) => server.on("exit", r));
await rm(work, { recursive: true, force: true });
if (failures) {
  console.log(`${failures} sharing page flow(s) failed`);
  process.exit(1);
}
