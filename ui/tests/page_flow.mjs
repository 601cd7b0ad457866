// Page flows against the built interface in Debian's Chromium, with a test transport in place
// of the desktop bridge:  node page_flow.mjs <built ui folder>
// Every wait is on a condition on the page; nothing waits for a fixed time.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { startHarness } from "./harness.mjs";

const dist = process.argv[2];
if (!dist) {
  console.error("usage: page_flow.mjs <built ui folder>");
  process.exit(2);
}
const { flow, failed, close } = await startHarness(dist);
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

await flow("the people panel shows covers, merges by naming and opens a person's clips", "people-registry", async (page) => {
  await page.getByText("Person 2").waitFor(T);
  const covers = await page.locator(".pp-avatar img").evaluateAll((imgs) => imgs.map((i) => i.getAttribute("src")));
  if (covers.join() !== ["/faces/p1.jpg", "/faces/p2.jpg"].map((p) => "http://asset.localhost/" + encodeURIComponent(p)).join()) {
    throw new Error("covers: " + covers.join());
  }
  const rename = async (n, text) => {
    await page.locator(".pp-cell").nth(n).hover();  // the pencil shows on hover
    await page.locator(".pp-cell").nth(n).getByRole("button", { name: "Name this person" }).click();
    const field = page.getByPlaceholder("Name");
    await field.fill(text);
    await field.press("Enter");
  };
  // A refused name is shown with the back end's reason; nothing changes.
  await rename(1, "x".repeat(300));
  await page.getByRole("alert").getByText("A person's name may hold at most 200 characters.").waitFor(T);
  await page.getByText("Person 2").waitFor(T);
  await page.locator(".pp-cell").nth(1).hover();
  await page.locator(".pp-cell").nth(1).getByRole("button", { name: "Name this person" }).click();
  const input = page.getByPlaceholder("Name");
  await input.fill("ANNA");
  await input.press("Enter");
  await page.getByText("Person 2").waitFor({ state: "detached", ...T });
  const renames = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "rename_person").map((c) => c.args));
  await page.getByRole("alert").waitFor({ state: "detached", ...T });
  if (JSON.stringify(renames.slice(1)) !== JSON.stringify([{ id: "p2", name: "ANNA" }])) throw new Error("renames: " + JSON.stringify(renames));
  await page.locator(".pp-avatar").first().click();
  await page.getByText("anna-at-the-beach clip").waitFor(T);
  const asked = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "person_clips").map((c) => c.args.id));
  if (asked.join() !== "p1") throw new Error("person_clips asked for " + asked.join());
  // The faces pass reaches the status bar.
  await page.evaluate(() => window.__emit("face-progress", { done: 3, total: 8 }));
  await page.locator('[data-pass="face"]').getByText("Finding people").waitFor(T);
  await page.evaluate(() => window.__emit("face-progress", { done: 8, total: 8 }));
  await page.locator('[data-pass="face"]').waitFor({ state: "detached", ...T });
});

await flow("the places map of a build without a tile server shows its offline overlay", "startup", async (page) => {
  await page.getByText("Index up to date").waitFor(T);
  await page.locator(".sb").getByText("Places", { exact: true }).click();
  await page.locator(".pm-offline").getByText("The map needs an internet connection").waitFor(T);
  await page.locator(".pm-hint").getByText("The map is offline: media dropped on it cannot be placed").waitFor(T);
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
  // Rows passed over fast were placeholders; once the scroll stops the cards are back, a slow
  // scroll draws cards throughout and a single jump draws them at once.
  await page.waitForFunction(() => !document.querySelector(".jg-ph") && document.querySelectorAll(".rc").length > 0, null, T);
  const slow = await page.evaluate(async () => {
    const box = document.querySelector(".lv-scroll");
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    let placeholders = 0;
    for (let i = 0; i < 30; i++) {
      box.scrollTop -= 150;
      await frame();
      placeholders = Math.max(placeholders, document.querySelectorAll(".jg-ph").length);
    }
    box.scrollTop = 0;
    await frame();
    await frame();
    return { placeholders, afterJump: document.querySelectorAll(".jg-ph").length, cards: document.querySelectorAll(".rc").length };
  });
  if (slow.placeholders || slow.afterJump || !slow.cards) throw new Error("slow scroll and jump drew " + JSON.stringify(slow));
  await page.locator(".rc").first().click();
  const inspector = page.locator(".in");
  await inspector.getByText("keeper").waitFor(T);
  await inspector.getByText("Video clip").waitFor(T);
  await page.locator(".rc").nth(1).click({ modifiers: ["Shift"] });
  await page.getByText("2 clips selected").waitFor(T);
  await page.keyboard.press("Escape");
  await page.getByText("2 clips selected").waitFor({ state: "detached", ...T });
  // A file the page cannot play asks for a playback copy; without that back end it says so.
  // Every video element that leaves the page has let go of its source.
  await page.evaluate(() => {
    window.__videos = [];
    new MutationObserver((changes) => {
      for (const c of changes) {
        for (const n of c.addedNodes) {
          if (!(n instanceof Element)) continue;
          if (n.matches("video")) window.__videos.push(n);
          window.__videos.push(...n.querySelectorAll("video"));
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.locator(".rc").first().dblclick();
  await page.locator(".pv").getByText("shot 0").waitFor(T);
  await page.locator(".pv").getByText("This video can't be played in the preview.").waitFor(T);
  await page.keyboard.press("Escape");
  await page.locator(".pv").waitFor({ state: "detached", ...T });
  const released = () =>
    window.__videos.length > 0 && window.__videos.every((v) => !v.isConnected && !v.hasAttribute("src") && v.networkState === 0);
  await page.waitForFunction(released, null, T).catch(async () => {
    const seen = await page.evaluate(() => window.__videos.map((v) => ({ src: v.getAttribute("src"), network: v.networkState })));
    throw new Error("videos that left the page: " + JSON.stringify(seen));
  });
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

const axeSource = await readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
// Serious and critical findings of the accessibility checker in the page as it stands.
async function axeFindings(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: axeSource });
  // Colours are judged on the settled page: a dialog still fading in reads as low contrast.
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect?.getTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => v.id + ": " + v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", "));
  });
  return found;
}

await flow("the keyboard reaches the sidebar, the grid, the inspector and settings; no serious accessibility findings", "people", async (page) => {
  const active = () => page.evaluate(() => {
    const a = document.activeElement;
    const label = a.getAttribute("aria-label") || a.querySelector(".rc-name")?.textContent || a.textContent.trim();
    return { tag: a.tagName, cls: a.getAttribute("class") || "", label,
      inInspector: !!a.closest(".in") };
  });
  await page.locator(".rc").first().waitFor(T);
  await page.getByRole("button", { name: "Ana · 2 clips" }).waitFor(T);
  const findings = await axeFindings(page);
  // Tab from the top: the sidebar's rows come before the grid's one card stop.
  const seen = [];
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press("Tab");
    const a = await active();
    seen.push(a.label);
    if (a.cls.includes("rc ")) break;
  }
  for (const row of ["All media", "Videos", "Images", "lib", "Import folder", "Ana · 2 clips", "Name this person"]) {
    if (!seen.some((l) => l.startsWith(row))) throw new Error("Tab never reached " + row + ": " + JSON.stringify(seen));
  }
  if (seen[seen.length - 1] !== "red_5") throw new Error("Tab reached the grid at " + seen[seen.length - 1]);
  // Arrows move in the grid, Enter selects, Space shows the card large.
  await page.keyboard.press("ArrowRight");
  if ((await active()).label !== "harbour") throw new Error("ArrowRight went to " + (await active()).label);
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("Enter");
  await page.locator(".in").getByText("keeper").waitFor(T);
  for (const f of await axeFindings(page)) findings.push("inspector: " + f);
  await page.keyboard.press("Space");
  await page.locator(".pv").waitFor(T);
  await page.keyboard.press("Escape");
  await page.locator(".pv").waitFor({ state: "detached", ...T });
  // Escape empties the selection; the closed inspector's controls leave the Tab order.
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.querySelector(".in").getAttribute("data-open") === "false", null, T);
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    if ((await active()).inInspector) throw new Error("Tab reached the closed inspector");
  }
  // A sidebar row is chosen with Enter, another with Space.
  await page.getByRole("button", { name: "Videos" }).focus();
  await page.keyboard.press("Enter");
  await page.locator(".lv-title").getByText("Videos").waitFor(T);
  await page.getByRole("button", { name: "Images" }).focus();
  await page.keyboard.press("Space");
  await page.locator(".lv-title").getByText("Images").waitFor(T);
  // Settings open from the keyboard and Escape closes them.
  await page.getByRole("button", { name: "Settings" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Settings" }).waitFor(T);
  for (const f of await axeFindings(page)) findings.push("settings: " + f);
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached", ...T });
  if (findings.length) throw new Error("accessibility findings:\n" + findings.join("\n"));
});

await flow("Download the face model opens Settings at the face model's card", "library", async (page) => {
  await page.getByRole("button", { name: "Download the face model" }).click();
  const card = page.locator('.set [data-model="faces-yunet-sface"]');
  await card.waitFor(T);
  await page.waitForFunction(() => {
    const c = document.querySelector('.set [data-model="faces-yunet-sface"]').getBoundingClientRect();
    const b = document.querySelector(".set-scroll").getBoundingClientRect();
    return c.top >= b.top && c.bottom <= b.bottom;
  }, null, T);
});

// share_status tells of `start` (the library's status by default); share_update and
// share_new_code answer only when the flow hands over the answer (window.__shareAnswer()).
function heldShareRequests(start) {
  const ipc = window.__TOLVANE_IPC__;
  const base = ipc.invoke;
  let status = start ?? { available: true, enabled: false, running: false, port: 8080, code: "123456", urls: [], error: null };
  let waiting = null;
  window.__shareWaits = () => waiting !== null;
  window.__shareAnswer = () => {
    const w = waiting;
    waiting = null;
    w();
  };
  const given = (v) => v !== null && v !== undefined;
  ipc.invoke = (cmd, args) => {
    if (cmd === "share_status") return Promise.resolve(status);
    if (cmd !== "share_update" && cmd !== "share_new_code") return base(cmd, args);
    window.__calls.push({ cmd, args });
    return new Promise((resolve) => {
      waiting = () => {
        const change = { keyring: null };
        if (cmd === "share_new_code") change.code = "654321";
        if (given(args?.enabled)) Object.assign(change, { enabled: args.enabled, running: args.enabled });
        if (given(args?.port)) change.port = args.port;
        if (given(args?.code)) change.code = args.code;
        resolve((status = { ...status, ...change }));
      };
    });
  };
}

await flow("the sharing switch keeps the keyboard's focus while its change is on its way and after", "library", async (page) => {
  await page.getByRole("button", { name: "Settings" }).click();
  const sw = page.getByRole("switch", { name: "LAN sharing" });
  await sw.focus();
  const state = () => sw.evaluate((el) => [el.getAttribute("aria-checked"), el.getAttribute("aria-disabled") === "true", el === document.activeElement]);
  const updates = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === "share_update").map((c) => c.args.enabled));
  for (const [keyName, on] of [["Space", true], ["Enter", false]]) {
    await page.keyboard.press(keyName);
    await page.waitForFunction(() => window.__shareWaits(), null, T);
    if (String(await state()) !== String([String(!on), true, true])) throw new Error(keyName + " while busy: " + (await state()));
    // Pressed again while busy: nothing more is asked.
    await page.keyboard.press(keyName);
    await page.evaluate(() => window.__shareAnswer());
    await page.waitForFunction((want) => document.querySelector("[role=switch]").getAttribute("aria-checked") === want, String(on), T);
    await page.waitForFunction(() => document.querySelector("[role=switch]").getAttribute("aria-disabled") !== "true", null, T);
    if (!(await state())[2]) throw new Error(keyName + ": the switch lost the focus to " + (await page.evaluate(() => document.activeElement.tagName)));
  }
  if (String(await updates()) !== "true,false") throw new Error("share_update asked with " + (await updates()));
}, { init: heldShareRequests });

await flow("the sharing panel's buttons keep the keyboard's focus while their request is on its way and after", "library", async (page) => {
  await page.getByRole("button", { name: "Settings" }).click();
  const sw = page.getByRole("switch", { name: "LAN sharing" });
  const panel = page.locator("section", { has: sw });
  const unlock = panel.getByRole("button", { name: "Unlock keyring" });
  const saveOf = (n) => panel.locator(".sh-btns").nth(n).getByRole("button", { name: "Save" });
  const rows = [
    // The keyring's prompt takes the unlock button's row while it waits: the switch takes the focus.
    { name: "Unlock keyring", button: unlock, asked: ["share_update", { enabled: true, port: null, code: null }], after: sw,
      midway: () => page.evaluate(() => window.__emit("share-keyring", { keyring: "waiting" })) },
    { name: "New code", button: panel.getByRole("button", { name: "New code" }), asked: ["share_new_code", {}] },
    { name: "the code's Save", button: saveOf(0), fill: ["Access code", "777777"], asked: ["share_update", { enabled: null, port: null, code: "777777" }] },
    { name: "the port's Save", button: saveOf(1), fill: ["Port", "9090"], asked: ["share_update", { enabled: null, port: 9090, code: null }] },
  ];
  const focused = (el) => el.evaluate((e) => e === document.activeElement);
  const requests = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === "share_update" || c.cmd === "share_new_code").map((c) => [c.cmd, c.args]));
  await unlock.waitFor(T);
  for (const row of rows) {
    if (row.fill) await panel.getByRole("textbox", { name: row.fill[0] }).fill(row.fill[1]);
    const before = (await requests()).length;
    await row.button.focus();
    await page.keyboard.press("Space");
    await page.waitForFunction(() => window.__shareWaits(), null, T);
    const busy = [await row.button.getAttribute("aria-disabled"), await focused(row.button)];
    if (String(busy) !== "true,true") throw new Error(row.name + " while busy (aria-disabled, focused): " + busy);
    // Pressed again while busy: nothing more is asked.
    await page.keyboard.press("Space");
    await page.keyboard.press("Enter");
    if (row.midway) await row.midway();
    await page.evaluate(() => window.__shareAnswer());
    await page.waitForFunction(() => document.querySelector("[role=switch]").getAttribute("aria-disabled") === "false", null, T);
    const asked = (await requests()).slice(before);
    if (JSON.stringify(asked) !== JSON.stringify([row.asked])) throw new Error(row.name + " asked " + JSON.stringify(asked));
    if (!(await focused(row.after ?? row.button))) {
      throw new Error(row.name + ": the focus went to " + (await page.evaluate(() => document.activeElement.outerHTML.slice(0, 120))));
    }
  }
  // The answers show; the saved fields leave their Save buttons with nothing to do.
  if ((await panel.getByRole("textbox", { name: "Access code" }).inputValue()) !== "777777") throw new Error("the saved code is not shown");
  for (const row of rows.slice(2)) if ((await row.button.getAttribute("aria-disabled")) !== "true") throw new Error(row.name + " still has something to save");
}, { init: heldShareRequests, initArg: { available: true, enabled: true, running: false, port: 8080, code: "123456", urls: [], error: null, keyring: "locked" } });

await flow("the sidebar shows classification counts; a chosen entry's paths filter the grid", "library", async (page) => {
  const side = page.locator(".sb");
  // sunset (2 files) and clouds (1) share a file: the group counts 2 files, not 3.
  await side.locator(".sb-row", { hasText: "Weather & Time" }).getByText("2", { exact: true }).waitFor(T);
  const names = async (n) => {
    await page.waitForFunction((n) => document.querySelectorAll(".rc").length === n, n, T);
    return (await page.locator(".rc").allInnerTexts()).map((s) => s.split("\n")[0]).sort();
  };
  await side.getByRole("button", { name: "blue · 3" }).click();
  const blue = await names(3);
  if (blue.join() !== ["harbour", "pier", "snow"].sort().join()) throw new Error("blue shows " + blue.join());
  await side.locator(".sb-row", { hasText: "Weather & Time" }).click();
  const weather = await names(2);
  if (weather.join() !== ["pier", "red_5"].join()) throw new Error("Weather & Time shows " + weather.join());
});

await flow("a page loaded again after its process ended keeps the library's filter, folder and search", "library", async (page) => {
  const side = page.locator(".sb");
  const names = async (n) => {
    await page.waitForFunction((n) => document.querySelectorAll(".rc").length === n, n, T);
    return (await page.locator(".rc").allInnerTexts()).map((s) => s.split("\n")[0]).sort().join();
  };
  await side.locator(".sb-row", { hasText: "Weather & Time" }).getByText("2", { exact: true }).waitFor(T);
  await side.locator(".sb-row", { hasText: "Weather & Time" }).click();
  const before = await names(2);
  await page.reload();
  await side.locator(".sb-row[data-active='true']", { hasText: "Weather & Time" }).waitFor(T);
  if ((await names(2)) !== before) throw new Error("after the reload the grid shows " + (await names(2)));
  // A search and a folder come back too; the search runs again.
  await side.getByTitle("/media").click();
  await page.locator(".omni-input").fill("red car");
  await page.locator(".omni-input").press("Enter");
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "search" && c.args.folder === "/media"), null, T);
  await page.reload();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "search" && c.args.folder === "/media"), null, T);
  await side.locator(".sb-row[data-active='true'][title='/media']").waitFor(T);
  if ((await page.locator(".omni-input").inputValue()) !== "red car") throw new Error("the search box lost its text");
});

await flow("titles, hit names and card renders", "library", async (page) => {
  await page.locator(".rc").first().waitFor(T);
  // Another state change (progress of a background pass) draws no card again.
  await page.waitForFunction(() => document.querySelectorAll(".rc img").length > 0, null, T);
  const before = await page.evaluate(() => window.__mediaUrls);
  for (let i = 1; i <= 5; i++) {
    await page.evaluate((n) => window.__emit("index-progress", { done: n, total: 10, file: "/lib/trip/red_5.mp4" }), i);
    // The store's listeners run at once; React draws what changed within the next frames.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
  }
  const after = await page.evaluate(() => window.__mediaUrls);
  if (after !== before) throw new Error(`cards drew again on unrelated changes: ${after - before} thumbnail lookups`);
  // Linux wording, from the bridge's platform.
  if ((await page.locator(".omni-kbd").innerText()) !== "Ctrl K") throw new Error("the shortcut reads " + (await page.locator(".omni-kbd").innerText()));
  // Leaving the title field as it is stores nothing.
  await page.locator(".rc").first().click();
  await page.getByRole("button", { name: "Show in Files" }).waitFor(T);
  await page.getByRole("button", { name: "Move to Trash" }).waitFor(T);
  const title = page.locator(".in-title");
  await title.click();
  await title.press("Tab");
  await page.getByLabel("Remove tag keeper").waitFor(T);
  // Search hits carry the cards' names, and an unchanged hit title stays unsaved too.
  const box = page.locator(".omni-input");
  await box.click();
  await box.pressSequentially("red");
  await page.getByRole("button", { name: "red_5", exact: true }).waitFor(T);
  if (await page.getByRole("button", { name: "red_5.mp4" }).count()) throw new Error("a hit is named by its file name");
  await page.getByRole("button", { name: "red_5", exact: true }).click();
  await title.waitFor(T);
  if ((await title.inputValue()) !== "red_5") throw new Error("the hit's title field reads " + (await title.inputValue()));
  await title.click();
  await title.press("Tab");
  const saved = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "set_item_title").length);
  if (saved !== 0) throw new Error("an unchanged title was saved " + saved + " time(s)");
});

await flow("the editor opens, edits, saves, saves as and deletes projects", "editor", async (page) => {
  await page.getByRole("button", { name: "Editor", exact: true }).click();
  const bar = page.locator(".ed-top");
  await bar.getByText("Untitled cut").waitFor(T);
  await bar.getByText("0 clips · 0:00").waitFor(T);
  const menu = async (entry) => {
    await page.getByTitle("Project menu").click();
    await page.getByRole("menuitem", { name: entry }).click();
  };
  await menu("Open project…");
  const dialog = page.getByRole("dialog", { name: "Open project" });
  await dialog.getByText("Updated ").waitFor(T);
  await dialog.getByText("Harbour cut").click();
  await bar.getByText("Harbour cut").waitFor(T);
  await bar.getByText("2 clips · 0:06").waitFor(T);
  if (await bar.getByLabel("Unsaved changes").count()) throw new Error("a freshly opened project shows as unsaved");
  await bar.getByRole("button", { name: "9:16" }).click();
  await bar.getByLabel("Unsaved changes").waitFor(T);
  await page.keyboard.press("Control+s");
  await bar.getByLabel("Unsaved changes").waitFor({ state: "detached", ...T });
  const saves = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === "save_project").map((c) => c.args.input));
  let s = await saves();
  if (s.length !== 1 || s[0].id !== "p1" || s[0].name !== "Harbour cut" || s[0].data.aspect !== "9:16" || s[0].data.clips.length !== 2) {
    throw new Error("Ctrl+S saved " + JSON.stringify(s));
  }
  await menu("Save as…");
  const name = page.getByRole("textbox", { name: "Project name" });
  if ((await name.inputValue()) !== "Harbour cut") throw new Error("the name dialog holds " + (await name.inputValue()));
  await name.fill("Second take");
  await name.press("s"); // typed into the field, not taken as a key of the editor
  await name.press("Enter");
  await bar.getByText("Second takes").waitFor(T);
  s = await saves();
  if (s.length !== 2 || s[1].id !== null) throw new Error("Save as wrote " + JSON.stringify(s[1]));
  await bar.getByText("2 clips · 0:06").waitFor(T);
  // Deleting the open project keeps its content as an unsaved, unnamed one.
  await menu("Open project…");
  const row = dialog.locator(".ed-open-row", { hasText: "Second takes" });
  await row.hover();
  await row.getByRole("button", { name: "Delete" }).click();
  await row.waitFor({ state: "detached", ...T });
  await dialog.getByText("Harbour cut").waitFor(T);
  await page.mouse.click(5, 5);
  await dialog.waitFor({ state: "detached", ...T });
  await bar.getByText("Untitled cut").waitFor(T);
  await bar.getByText("2 clips · 0:06").waitFor(T);
  const messages = await page.evaluate(() => window.__messages);
  if (messages.length) throw new Error("unexpected messages: " + messages.join("; "));
});

await flow("a project handed over by the back end opens in the editor", "editor-pending", async (page) => {
  const bar = page.locator(".ed-top");
  await bar.getByText("Harbour cut").waitFor(T);
  await bar.getByText("2 clips · 0:06").waitFor(T);
  await page.evaluate(() => window.__emit("open-project", "p1"));
  const loads = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === "load_project").length);
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "take_pending_open").length >= 2, null, T);
  if ((await loads()) !== 1) throw new Error("an empty hand-over loaded a project again");
});

// Reads the timeline as drawn: its clips, subtitles, audio items, playhead and count.
const readTimeline = (page) => page.evaluate(() => {
  const box = (e) => ({ ...e.dataset, left: Math.round(e.getBoundingClientRect().left), width: Math.round(e.getBoundingClientRect().width) });
  const all = (sel) => [...document.querySelectorAll(sel)].map(box);
  return {
    clips: [...document.querySelectorAll(".tl-clip")].map((e) => ({ ...box(e), start: +e.dataset.start, dur: +e.dataset.dur })),
    subs: all(".tl-sub"), audios: all(".tl-au"), narration: all(".tl-nb"),
    cues: [...document.querySelectorAll(".tl-cue")].map((e) => e.textContent),
    playhead: +document.querySelector(".tl-playhead").dataset.time,
    count: document.querySelector(".tl-count").textContent,
    focus: document.activeElement?.className ?? "",
  };
});

await flow("the timeline seeks, splits, trims, removes and moves with the mouse and the keys; undo takes back clip changes only", "timeline", async (page) => {
  const tl = page.locator(".tl");
  await tl.locator(".tl-clip").nth(2).waitFor(T);
  const area = await tl.locator(".tl-scroll").boundingBox();
  const ruler = await tl.locator(".tl-ruler").boundingBox();
  const at = (s, pps = 56) => area.x + s * pps;
  const until = async (check, what) => {
    for (let i = 0; i < 100; i++) {
      const now = await readTimeline(page);
      if (check(now)) return now;
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    }
    throw new Error(what + ": " + JSON.stringify(await readTimeline(page)));
  };
  let s = await readTimeline(page);
  // Clips 4, 3 and 5 s long at 56 px a second, 2 px apart.
  if (JSON.stringify(s.clips.map((c) => c.width)) !== "[222,166,278]" || s.count !== "3 clips · 0:12") throw new Error("drawn: " + JSON.stringify(s));
  // The narrated shot carries its narration block and one cue per sentence.
  if (s.narration.length !== 1 || s.narration[0].left !== s.clips[1].left || s.cues.join("|") !== "Boats come in.|Gulls follow!") {
    throw new Error("narration: " + JSON.stringify([s.narration, s.cues, s.clips[1]]));
  }
  await tl.locator(".tl-narr").getByText("🔊 Boats come in. Gulls follow!").waitFor(T);
  // A ruler click seeks; near a cut it snaps to the cut, and with snapping off it does not.
  await page.mouse.click(at(2), ruler.y + 12);
  await until((x) => x.playhead === 2, "seek to 2 s");
  await page.mouse.click(at(3.9), ruler.y + 12);
  await until((x) => x.playhead === 4, "snap to the cut at 4 s");
  await tl.getByRole("button", { name: "Snap" }).click();
  await page.mouse.click(at(3.9), ruler.y + 12);
  await until((x) => x.playhead === 3.9, "no snapping");
  await tl.getByRole("button", { name: "Snap" }).click();
  // S splits at the playhead with focus in the timeline; Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y.
  await page.mouse.click(at(2), ruler.y + 12);
  s = await until((x) => x.playhead === 2, "seek to 2 s");
  if (!s.focus.includes("tl-scroll")) throw new Error("focus after a ruler click: " + s.focus);
  await page.keyboard.press("s");
  await until((x) => x.clips.length === 4 && x.count === "4 clips · 0:12", "split");
  await page.keyboard.press("Control+z");
  await until((x) => x.clips.length === 3, "undo of the split");
  await page.keyboard.press("Control+Shift+z");
  await until((x) => x.clips.length === 4, "redo of the split");
  await page.keyboard.press("Control+z");
  await page.keyboard.press("Control+y");
  s = await until((x) => x.clips.length === 4, "redo by Ctrl+Y");
  // Select the first half and drag its right edge 1 s to the left: the clips after it follow.
  await page.mouse.click(at(1), area.y + 60);
  const handle = tl.locator(".tl-clip.tl-sel .tl-handle-r");
  const hb = await handle.boundingBox();
  await page.mouse.move(hb.x + 4, hb.y + 10);
  await page.mouse.down();
  await page.mouse.move(hb.x + 4 - 28, hb.y + 10, { steps: 4 });
  await page.mouse.move(hb.x + 4 - 56, hb.y + 10, { steps: 4 });
  await page.mouse.up();
  s = await until((x) => x.count === "4 clips · 0:11", "trim");
  if (Math.abs(s.clips[0].dur - 1) > 0.001 || Math.abs(s.clips[1].start - 1) > 0.001) throw new Error("trimmed: " + JSON.stringify(s.clips));
  if (s.narration[0].left !== s.clips.find((c) => c.id === "tl2").left) throw new Error("the narration stayed behind: " + JSON.stringify([s.narration, s.clips]));
  // Delete removes the selected clip; one undo per drag and per removal.
  await page.keyboard.press("Delete");
  await until((x) => x.clips.length === 3 && x.count === "3 clips · 0:10", "delete");
  await page.keyboard.press("Control+z");
  await until((x) => x.clips.length === 4 && x.count === "4 clips · 0:11", "undo of the delete");
  // A subtitle moves by dragging and keeps its length; a music item is trimmed at its right edge.
  const sub = tl.locator('.tl-sub[data-id="tx1"]');
  const sb = await sub.boundingBox();
  await page.mouse.move(sb.x + 20, sb.y + 5);
  await page.mouse.down();
  await page.mouse.move(sb.x + 20 + 112, sb.y + 5, { steps: 6 });
  await page.mouse.up();
  await until((x) => x.subs.some((b) => b.id === "tx1" && b.start === "2.5" && b.end === "4"), "subtitle move");
  await tl.locator('.tl-au[data-id="au1"]').click();
  const ah = await tl.locator(".tl-au.tl-sel .tl-handle-r").boundingBox();
  await page.mouse.move(ah.x + 4, ah.y + 5);
  await page.mouse.down();
  await page.mouse.move(at(8), ah.y + 5, { steps: 5 });
  await page.mouse.up();
  await until((x) => x.audios[0].dur === "8" && x.audios[0].offset === "0", "audio trim");
  // Undo passes over the subtitle and audio edits to the last clip change (the delete's undo
  // made the redo): the trim goes, the subtitle and the music stay as they are.
  await page.keyboard.press("Control+z");
  s = await until((x) => x.count === "4 clips · 0:12", "undo of the trim");
  if (s.subs.find((b) => b.id === "tx1").start !== "2.5" || s.audios[0].dur !== "8") throw new Error("undo touched subtitles or audio: " + JSON.stringify(s));
  // Zoom: 12 px a second more per step.
  await tl.getByRole("button", { name: "Zoom in" }).click();
  await until((x) => x.clips[0].width === 2 * 68 - 2, "zoom in");
  // The toolbar's undo and redo follow the history.
  await tl.getByRole("button", { name: "Undo", exact: true }).click();
  await until((x) => x.clips.length === 3, "toolbar undo");
  await tl.getByRole("button", { name: "Redo", exact: true }).click();
  await until((x) => x.clips.length === 4, "toolbar redo");
}, { viewport: { width: 1280, height: 820 } }); // the desktop window as it opens

await flow("an empty timeline opens and says so; S and Delete do nothing there", "timeline-0", async (page) => {
  const tl = page.locator(".tl");
  await tl.getByText("Timeline is empty — add shots from the bin or Search to start cutting.").waitFor(T);
  await tl.locator(".tl-scroll").click();
  await page.keyboard.press("s");
  await page.keyboard.press("Delete");
  await tl.getByText("0 clips · 0:00").waitFor(T);
  if (!(await tl.getByRole("button", { name: "Undo", exact: true }).isDisabled())) throw new Error("undo offered on an empty timeline");
});

await flow("a timeline of 2,000 clips opens, draws only what is in view and edits at its far end", "timeline-2000", async (page) => {
  const tl = page.locator(".tl");
  // Opening it takes seconds on a loaded machine: the monitor prepares one sound per audio item.
  await tl.getByText("2000 clips · ").waitFor({ timeout: 60000 });
  await tl.locator(".tl-clip").first().waitFor(T);
  await page.evaluate(() => { const el = document.querySelector(".tl-scroll"); el.scrollLeft = el.scrollWidth; });
  await tl.locator('.tl-clip[data-id="tl2000"]').waitFor(T);
  const drawn = await page.evaluate(() => document.querySelectorAll(".tl-clip, .tl-sub, .tl-au, .tl-tick").length);
  if (drawn > 400) throw new Error("boxes drawn: " + drawn);
  await tl.locator('.tl-clip[data-id="tl2000"]').click();
  await page.keyboard.press("Delete");
  await tl.getByText("1999 clips · ").waitFor(T);
  await page.keyboard.press("Control+z");
  await tl.getByText("2000 clips · ").waitFor(T);
});

await close();
process.exit(failed() ? 1 : 0);
