// The layout at the window's smallest size, in each interface language, against the built
// interface in Debian's Chromium:  node layout_flow.mjs <built ui folder>
import { startHarness } from "./harness.mjs";
import { layoutFaults } from "./layout_check.mjs";

const dist = process.argv[2];
if (!dist) {
  console.error("usage: layout_flow.mjs <built ui folder>");
  process.exit(2);
}
const { flow, failed, close } = await startHarness(dist);
const T = { timeout: 10000 };

// At the window's smallest size every text of every state below fits, in every language.
const SMALL = { width: 960, height: 600 };
for (const lang of ["en", "es", "de", "zh-CN"]) {
  await flow(`at 960×600 every text fits and every control can be clicked (${lang})`, "library", async (page) => {
    const faults = [];
    const check = async (state, scope = null) => {
      for (const f of await page.evaluate(layoutFaults, { scope })) faults.push(state + ": " + f);
    };
    const cards = page.locator(".rc");
    await cards.first().waitFor(T);
    await page.locator(".sb-swatch").first().waitFor(T);
    await check("library");
    const list = await page.evaluate(() => {
      const l = document.querySelector(".sb-list");
      return { scroll: l.scrollWidth, client: l.clientWidth };
    });
    if (list.scroll > list.client) faults.push(`sidebar: scrolls sideways (${list.scroll} > ${list.client})`);
    // Section headings stay inside their box (with nothing that clips them here, a longer one
    // would run out of it unseen), with a little room for the window's wider fonts.
    const headings = await page.evaluate(() => Array.from(document.querySelectorAll(".sb-section")).map((e) => {
      const r = document.createRange();
      r.selectNodeContents(e);
      const cs = getComputedStyle(e);
      return [e.textContent, r.getBoundingClientRect().width, e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight)];
    }));
    for (const [text, w, room] of headings) if (w > room - 4) faults.push(`sidebar: heading ${JSON.stringify(text)} takes ${Math.round(w)} of ${Math.round(room)} px`);
    // Every tooltip, shown one at a time, stays inside the window.
    for (const wrap of await page.locator(".tooltip-wrap").all()) {
      await wrap.hover();
      await page.locator(".tooltip[data-placed='true']").waitFor(T);
      await check("tooltip", ".tooltip");
    }
    await page.mouse.move(1, 590);
    // One card: the inspector, scrolled to its end.
    await cards.first().click();
    await page.locator(".in").getByText("keeper").waitFor(T);
    const opened = () => page.waitForFunction(() => document.querySelector(".in").getBoundingClientRect().width >= 296, null, T);
    await opened();
    await check("inspector");
    await page.evaluate(() => { const b = document.querySelector(".in-body"); b.scrollTop = b.scrollHeight; });
    await check("inspector, scrolled");
    const squeezed = await page.evaluate(() =>
      Array.from(document.querySelectorAll(".in .btn")).filter((b) => b.getBoundingClientRect().height < 24).map((b) => b.textContent));
    if (squeezed.length) faults.push("inspector: squeezed buttons " + JSON.stringify(squeezed));
    // Two cards: the summary.
    await cards.nth(1).click({ modifiers: ["Shift"] });
    await page.locator(".in-multi").waitFor(T);
    await opened();
    await check("two cards");
    await page.keyboard.press("Escape");
    // The search box's examples, then a search.
    const box = page.locator(".omni-input");
    await box.click();
    await page.locator(".omni-panel").waitFor(T);
    await check("examples");
    await box.pressSequentially("red");
    await page.locator(".rc-pct").first().waitFor(T);
    await check("search");
    await box.press("Escape");
    // Settings, with every list open once and the chat fields shown.
    await page.locator(".app-header-right button").click();
    const dialog = page.locator(".set");
    await dialog.waitFor(T);
    await check("settings", ".set");
    await dialog.locator(".set-head .select-trigger").click();
    await dialog.locator(".select-list").waitFor(T);
    await check("settings, languages", ".set");
    await page.keyboard.press("Escape");
    await dialog.locator(".select-list").waitFor({ state: "detached", ...T });
    const mode = dialog.locator(".set-card .select-trigger").last();
    await mode.scrollIntoViewIfNeeded();
    await mode.click();
    await check("settings, chat mode list", ".set");
    await dialog.locator(".select-option").last().click();
    await dialog.locator(".set-field").first().waitFor(T);
    await dialog.locator(".set-scroll").evaluate((b) => { b.scrollTop = b.scrollHeight; });
    await check("settings, chat fields", ".set");
    const fields = await dialog.locator(".set-field input").count();
    const labelled = await dialog.getByLabel(await page.evaluate(() => document.querySelector(".set-field span").textContent)).count();
    if (fields !== 3 || labelled !== 1) faults.push(`settings: ${fields} chat fields, the first labelled ${labelled} time(s)`);
    if (faults.length) throw new Error(faults.length + " layout faults:\n" + faults.join("\n"));
  }, { viewport: SMALL, lang });
}

// The editor with a cut, its rough-cut strip open, at the smallest and at the opening window
// size: every text fits and the monitor keeps a usable picture.
for (const [size, least] of [[SMALL, [240, 135]], [{ width: 1280, height: 820 }, [320, 180]]]) {
  for (const lang of ["en", "es", "de", "zh-CN"]) {
    await flow(`the editor at ${size.width}×${size.height}: every text fits, the monitor is usable (${lang})`, "timeline", async (page) => {
      await page.locator(".tl-clip").first().waitFor(T);
      await page.locator(".rs-strip .rs-card").first().waitFor(T);
      const faults = (await page.evaluate(layoutFaults, { scope: null })).map((f) => "editor: " + f);
      // No lane label lies over an item of its lane, its start included.
      const covered = await page.evaluate(() => Array.from(document.querySelectorAll(".tl-band")).flatMap((band) => {
        const el = band.querySelector(".tl-lab");
        if (!el || getComputedStyle(el).visibility === "hidden") return [];
        const lab = el.getBoundingClientRect();
        return Array.from(band.querySelectorAll(".tl-au, .tl-sub, .tl-nb")).filter((t) => {
          const r = t.getBoundingClientRect();
          return r.left < lab.right && r.right > lab.left && r.top < lab.bottom && r.bottom > lab.top;
        }).map((t) => el.textContent + " over " + t.textContent);
      }));
      for (const name of covered) faults.push("editor: a lane label covers an item: " + JSON.stringify(name));
      const pic = await page.locator(".ed-picture").boundingBox();
      if (!pic || pic.width < least[0] || pic.height < least[1]) faults.push("monitor picture " + JSON.stringify(pic));
      if (faults.length) throw new Error(faults.length + " layout faults:\n" + faults.join("\n"));
    }, { viewport: size, lang });
  }
}

// The window's own fonts run wider than this browser's: with wider type, a label that no longer
// fits keeps one line and shows its whole text as its tooltip; in the narrow window the
// project's name still gets its 200 px.
const WIDER = "body, body * { letter-spacing: .07em !important; }";
const LONG_NAME = "Unbenannter Schnitt vom Hafen";
for (const lang of ["en", "de"]) {
  await flow(`with wider type every shortened label of the sidebar has its tooltip (${lang})`, "library", async (page) => {
    const faults = [];
    const check = async (state, scope) => {
      for (const f of await page.evaluate(layoutFaults, { scope })) faults.push(state + ": " + f);
    };
    await page.locator(".sb-swatch").first().waitFor(T);
    // A large library's smart folders, inside their group.
    const ocean = page.locator(".sb-label", { hasText: "Ocean & Beach" });
    await page.locator(".sb-row", { hasText: "Nature" }).first().locator(".sb-chev").click();
    await ocean.waitFor(T);
    // Wide enough that the long names no longer fit beside their counts.
    await page.addStyleTag({ content: ".sb-label { letter-spacing: .3em !important; }" });
    await check("sidebar", ".sb");
    if (faults.length) throw new Error(faults.length + " layout faults:\n" + faults.join("\n"));
  }, {
    viewport: SMALL,
    lang,
    init: () => {
      const ipc = window.__TOLVANE_IPC__;
      const invoke = ipc.invoke;
      ipc.invoke = async (cmd, args) => {
        const answer = await invoke(cmd, args);
        if (cmd !== "classify") return answer;
        return { ...answer, folders: [{ key: "Ocean & Beach", count: 24574 }, { key: "Forest & Nature", count: 18302 }, ...answer.folders] };
      };
    },
  });
  for (const size of [SMALL, { width: 1280, height: 820 }]) {
    await flow(`with wider type the editor at ${size.width}×${size.height} keeps its labels on one line with tooltips (${lang})`, "timeline", async (page) => {
      await page.locator(".tl-clip").first().waitFor(T);
      await page.locator(".rs-strip .rs-card").first().waitFor(T);
      await page.addStyleTag({ content: WIDER });
      const faults = (await page.evaluate(layoutFaults, { scope: ".ed" })).map((f) => "editor: " + f);
      const name = await page.evaluate(() => {
        const n = document.querySelector(".ed-name");
        return { shown: n.getBoundingClientRect().width, whole: n.scrollWidth, title: n.title, text: n.textContent };
      });
      // In the narrow window the bar's labels make room for it.
      if (size === SMALL && name.shown < Math.min(200, name.whole) - 1) faults.push(`project name ${JSON.stringify(name.text)} shown in ${Math.round(name.shown)} of ${name.whole} px`);
      if (faults.length) throw new Error(faults.length + " layout faults:\n" + faults.join("\n"));
    }, {
      viewport: size,
      lang,
      init: (long) => {
        const ipc = window.__TOLVANE_IPC__;
        const invoke = ipc.invoke;
        ipc.invoke = async (cmd, args) => {
          const answer = await invoke(cmd, args);
          return cmd === "load_project" && answer ? { ...answer, name: long } : answer;
        };
      },
      initArg: LONG_NAME,
    });
  }
}

// The first start: an empty library behind the first-run window, in every language.
for (const lang of ["en", "es", "de", "zh-CN"]) {
  await flow(`at 960×600 the first start's texts fit (${lang})`, "firstrun", async (page) => {
    const faults = [];
    const check = async (state, scope = null) => {
      for (const f of await page.evaluate(layoutFaults, { scope })) faults.push(state + ": " + f);
    };
    const dialog = page.locator(".set");
    await dialog.waitFor(T);
    await dialog.locator(".ms-fail").waitFor(T);
    const title = await dialog.getAttribute("aria-label");
    if ((lang === "en") !== (title === "Welcome to Tolvane")) faults.push("the first-run window is not in " + lang + ": " + title);
    await check("first-run window", ".set");
    await dialog.locator(".set-scroll").evaluate((b) => { b.scrollTop = b.scrollHeight; });
    await check("first-run window, scrolled", ".set");
    // Behind it, the empty library.
    await dialog.evaluate((d) => { d.style.display = "none"; });
    await check("empty library");
    if (faults.length) throw new Error(faults.length + " layout faults:\n" + faults.join("\n"));
  }, { viewport: SMALL, lang: lang });
}

await close();
process.exit(failed() ? 1 : 0);
