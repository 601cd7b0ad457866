// Page flows of the cut editor's rough cut, against the built interface with the test
// transport:  node editor_flow.mjs <built ui folder>
// Every wait is on a condition on the page; nothing waits for a fixed time.
import { startHarness } from "./harness.mjs";

const dist = process.argv[2];
if (!dist) {
  console.error("usage: editor_flow.mjs <built ui folder>");
  process.exit(2);
}
const { flow, failed, close } = await startHarness(dist);
const T = { timeout: 15000 };
const LONG = { timeout: 60000 };
// The desktop window's size when it opens: with the strip open, the bin between the strip and
// the timeline has room for its rows.
const WINDOW = { width: 1280, height: 820 };

const assemble = async (page, script) => {
  await page.getByRole("button", { name: "Script", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Cut from a script" });
  // A long script is put in as a paste would put it (typing it in would take minutes).
  await dialog.locator("textarea").evaluate((el, text) => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, script);
  await dialog.getByRole("button", { name: "Assemble rough cut" }).click();
  await dialog.waitFor({ state: "detached", ...LONG });
};
const binNames = (page) => page.locator("aside.cb .cb-name").allInnerTexts();
const savedClips = (input) => input.data.clips.map((c) => [c.binId, c.srcStart, c.srcEnd]);

await flow("script → rough cut → edit → save → reload → the same timeline", "script", async (page) => {
  await assemble(page, "Harbour at dawn\nMarket crowd\nPier at night");
  const bar = page.locator(".ed-top");
  const strip = page.getByRole("region", { name: "Rough cut" });
  await strip.getByText("3 scenes · 0:12").waitFor(T);
  await bar.getByText("3 clips · 0:12").waitFor(T);
  const searches = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "search").map((c) => [c.args.query, c.args.topK]));
  if (JSON.stringify(searches) !== JSON.stringify([["Harbour at dawn", 6], ["Market crowd", 6], ["Pier at night", 6]])) {
    throw new Error("scene searches: " + JSON.stringify(searches));
  }
  if (String(await binNames(page)) !== "harbour-at-dawn-a,market-crowd-a,pier-at-night-a") throw new Error("bin: " + (await binNames(page)));
  // Each card shows three candidates; the first card cannot move earlier.
  const card = (n) => strip.locator("article.rs-card").nth(n);
  if ((await card(0).locator(".rs-pick").count()) !== 3) throw new Error("a card shows no three candidates");
  if (!(await card(0).getByRole("button", { name: "Move earlier" }).isDisabled())) throw new Error("the first card can move earlier");
  await card(0).getByText("100% match").waitFor(T);

  // Edits: another candidate for the second scene, the weak one for the third, a bin item out.
  await card(1).getByRole("button", { name: "market-crowd-b · 67%" }).click();
  await bar.getByText("3 clips · 0:11").waitFor(T);
  await card(2).getByRole("button", { name: "pier-at-night-gone · 33%" }).click();
  await card(2).getByText("Review").waitFor(T);
  await card(2).getByText("33% match").waitFor(T);
  const bin = page.getByRole("complementary", { name: "Search results bin" });
  await bin.locator(".cb-row", { hasText: "pier-at-night-gone" }).getByText("Missing").waitFor(T);
  const first = bin.locator(".cb-row", { hasText: "harbour-at-dawn-a" });
  await first.hover();
  await first.getByRole("button", { name: "Remove this clip" }).click();
  await bar.getByText("2 clips · 0:05").waitFor(T);
  // The removal records no undo step: undo goes back to before the third scene's new pick,
  // the removed item included; redo comes back to the edited cut.
  await page.keyboard.press("Control+z");
  await bar.getByText("3 clips · 0:11").waitFor(T);
  await page.keyboard.press("Control+Shift+z");
  await bar.getByText("2 clips · 0:05").waitFor(T);
  const before = await binNames(page);

  await page.keyboard.press("Control+s");
  const name = page.getByRole("textbox", { name: "Project name" });
  await name.fill("Script cut");
  await name.press("Enter");
  await bar.getByText("Script cut").waitFor(T);
  await bar.getByLabel("Unsaved changes").waitFor({ state: "detached", ...T });
  const saves = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === "save_project").map((c) => c.args.input));
  const [firstSave] = await saves();
  if (firstSave.id !== null || firstSave.data.scenes.length !== 3 || firstSave.data.bin.length !== 2) {
    throw new Error("saved " + JSON.stringify(firstSave).slice(0, 400));
  }

  // A reload of the page (its process ended) comes back where it was, with the same cut.
  await page.reload();
  await bar.getByText("Script cut").waitFor(T);
  await bar.getByText("2 clips · 0:05").waitFor(T);
  await strip.getByText("3 scenes · 0:05").waitFor(T);
  if (await bar.getByLabel("Unsaved changes").count()) throw new Error("the saved cut shows as unsaved after a reload");
  // A new start keeps nothing of that: the project is opened from the menu.
  await page.evaluate(() => sessionStorage.clear());
  await page.reload();
  await page.getByRole("button", { name: "Editor", exact: true }).click();
  await page.getByTitle("Project menu").click();
  await page.getByRole("menuitem", { name: "Open project…" }).click();
  await page.getByRole("dialog", { name: "Open project" }).getByText("Script cut").click();
  await bar.getByText("Script cut").waitFor(T);
  await bar.getByText("2 clips · 0:05").waitFor(T);
  await strip.getByText("3 scenes · 0:05").waitFor(T);
  if (String(await binNames(page)) !== String(before)) throw new Error("bin after reopening: " + (await binNames(page)));
  if ((await card(1).getByRole("button", { name: "market-crowd-b · 67%" }).getAttribute("aria-pressed")) !== "true") {
    throw new Error("the second scene lost its chosen candidate");
  }
  await bin.locator(".cb-row", { hasText: "pier-at-night-gone" }).getByText("Missing").waitFor(T);
  if (await bar.getByLabel("Unsaved changes").count()) throw new Error("a reopened project shows as unsaved");
  // Saving the reopened project writes the same timeline under the same id.
  await page.keyboard.press("Control+s");
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "save_project").length === 1, null, T);
  const [again] = await saves();
  if (again.id !== "p1" || JSON.stringify(savedClips(again)) !== JSON.stringify(savedClips(firstSave))) {
    throw new Error("timeline after reload: " + JSON.stringify(savedClips(again)) + " vs " + JSON.stringify(savedClips(firstSave)));
  }
  const messages = await page.evaluate(() => window.__messages);
  if (messages.length) throw new Error("unexpected messages: " + messages.join("; "));
}, { viewport: WINDOW });

await flow("a draft and a project file's path handed over by the back end open in the editor", "script", async (page) => {
  const bar = page.locator(".ed-top");
  const pick = (id, score) => ({ id, path: "/lib/" + id + ".mp4", source: id, thumb: "", start: 0, end: 3, score, kind: "clip" });
  const draft = { aspect: "1:1", scenes: [{ line: "Gulls", picks: [pick("gulls", 0.9), pick("sky", 0.5)], chosen: 1 }, { line: "Nets", picks: [pick("nets", 0.8)], chosen: 0 }] };
  await page.evaluate((d) => {
    window.__pending = JSON.stringify(d);
    window.__emit("open-project", "draft");
  }, draft);
  const strip = page.getByRole("region", { name: "Rough cut" });
  await strip.getByText("2 scenes · 0:06").waitFor(T);
  await bar.getByText("Untitled cut").waitFor(T);
  if ((await bar.getByRole("button", { name: "1:1" }).getAttribute("aria-pressed")) === "false") throw new Error("the draft's aspect was not applied");
  if (String(await binNames(page)) !== "sky,nets") throw new Error("bin of the draft: " + (await binNames(page)));
  await page.keyboard.press("Control+s");
  await page.getByRole("textbox", { name: "Project name" }).fill("From a draft");
  await page.getByRole("textbox", { name: "Project name" }).press("Enter");
  await bar.getByText("From a draft").waitFor(T);
  await page.getByTitle("Project menu").click();
  await page.getByRole("menuitem", { name: "New project" }).click();
  await bar.getByText("0 clips · 0:00").waitFor(T);
  await page.evaluate(() => {
    window.__pending = "/home/me/.local/share/tolvane/projects/p1.json";
    window.__emit("open-project", window.__pending);
  });
  await bar.getByText("From a draft").waitFor(T);
  await bar.getByText("2 clips · 0:06").waitFor(T);
  const loads = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "load_project").map((c) => c.args.id));
  if (String(loads) !== "p1") throw new Error("loaded " + loads);
});

// What has the keyboard's focus: an answer of a dialog by its text, "menu" for the project
// menu's button, else its label.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (a.closest("[role=dialog]")) return a.textContent;
  return a.classList.contains("ed-menu-btn") ? "menu" : a.getAttribute("aria-label") || a.textContent || a.tagName;
});
/** From the last answer of a Save / Don't save / Cancel question, Tab goes round to the first
 *  and Shift+Tab from the first back to the last. */
const goesRound = async (page) => {
  const seen = [await focused(page)];
  for (const k of ["Tab", "Tab", "Tab", "Tab", "Shift+Tab"]) {
    await page.keyboard.press(k);
    seen.push(await focused(page));
  }
  if (String(seen) !== "Save,Don't save,Cancel,Save,Don't save,Save") throw new Error("the focus went " + seen.join(" → "));
};

await flow("another project over unsaved work asks first: Cancel stays, Save saves then opens, Don't save opens", "script", async (page) => {
  const bar = page.locator(".ed-top");
  const ASK = "Save the cut before opening another?";
  const ask = page.getByRole("dialog", { name: ASK });
  const aspect = async () => bar.locator("[aria-pressed='true']").first().innerText();
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("flow.projects") || "{}"));
  const loads = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === "load_project").length);
  const openFromMenu = async (name) => {
    await page.getByTitle("Project menu").click();
    await page.getByRole("menuitem", { name: "Open project…" }).click();
    await page.getByRole("dialog", { name: "Open project" }).getByText(name).click();
  };
  const newFromMenu = async () => {
    await page.getByTitle("Project menu").click();
    await page.getByRole("menuitem", { name: "New project" }).click();
  };
  const answer = async (label) => {
    await ask.waitFor(T);
    await ask.getByRole("button", { name: label, exact: true }).click();
    await ask.waitFor({ state: "detached", ...T });
  };
  const shot = (id) => ({ id, path: "/lib/" + id + ".mp4", source: id, thumb: "", start: 0, end: 2, score: 0.5, kind: "clip" });
  await page.evaluate((bin) => {
    const clips = bin.map((b, i) => ({ id: "tl" + i, binId: b.id, label: b.source, thumb: "", path: b.path, kind: "clip", srcStart: 0, srcEnd: 2 }));
    localStorage.setItem("flow.projects", JSON.stringify({ p1: { id: "p1", name: "Harbour cut", created_at: 1, updated_at: 1, data: { clips, bin, scenes: [], aspect: "16:9" } } }));
  }, [shot("a"), shot("b")]);
  await page.getByRole("button", { name: "Editor", exact: true }).click();
  await bar.getByText("Untitled cut").waitFor(T);

  // An unsaved, unnamed cut: Cancel keeps it and opens nothing. The question holds the keyboard:
  // Tab and Shift+Tab go round its answers, and the focus goes back to the menu afterwards.
  await bar.getByRole("button", { name: "9:16" }).click();
  await bar.getByLabel("Unsaved changes").waitFor(T);
  await newFromMenu();
  await ask.waitFor(T);
  await goesRound(page);
  await page.keyboard.press("Escape");
  await ask.waitFor({ state: "detached", ...T });
  if ((await focused(page)) !== "menu") throw new Error("the focus went to " + (await focused(page)) + " after the question");
  if ((await aspect()) !== "9:16") throw new Error("Escape did not keep the cut");
  await openFromMenu("Harbour cut");
  await ask.getByText("“Untitled cut” has changes that are not saved yet.").waitFor(T);
  await answer("Cancel");
  if ((await aspect()) !== "9:16" || (await loads()) !== 0) throw new Error("Cancel did not keep the cut: " + (await aspect()));
  await bar.getByLabel("Unsaved changes").waitFor(T);
  // Save asks for the name first: giving the name up keeps the cut and opens nothing; with a
  // name, the project opens once the cut is saved under it.
  const name = page.getByRole("textbox", { name: "Project name" });
  await newFromMenu();
  await answer("Save");
  await name.press("Escape");
  await name.waitFor({ state: "detached", ...T });
  if ((await aspect()) !== "9:16" || Object.keys(await stored()).length !== 1) throw new Error("a save given up still left the cut");
  await bar.getByLabel("Unsaved changes").waitFor(T);
  await openFromMenu("Harbour cut");
  await answer("Save");
  await name.fill("Upright cut");
  await name.press("Enter");
  await bar.getByText("Harbour cut").waitFor(T);
  await bar.getByText("2 clips · 0:04").waitFor(T);
  let all = await stored();
  if (all.p2?.name !== "Upright cut" || all.p2.data.aspect !== "9:16") throw new Error("Save before opening wrote " + JSON.stringify(all.p2));
  if (await bar.getByLabel("Unsaved changes").count()) throw new Error("the opened project shows as unsaved");

  // A saved project with unsaved changes: Don't save puts the new project in its place and
  // leaves the saved one as it was.
  await bar.getByRole("button", { name: "1:1" }).click();
  await newFromMenu();
  await answer("Don't save");
  await bar.getByText("Untitled cut").waitFor(T);
  await bar.getByText("0 clips · 0:00").waitFor(T);
  all = await stored();
  if (all.p1.data.aspect !== "16:9" || Object.keys(all).length !== 2) throw new Error("Don't save wrote " + JSON.stringify(all).slice(0, 300));
  // A clean cut is left without a question.
  await openFromMenu("Harbour cut");
  await bar.getByText("2 clips · 0:04").waitFor(T);
  if (await ask.count()) throw new Error("a clean cut asked before opening");

  // A project handed over by the back end asks the same way; Save writes a named project under
  // its id, then opens.
  await bar.getByRole("button", { name: "1:1" }).click();
  await page.evaluate(() => {
    window.__pending = "p2";
    window.__emit("open-project", "p2");
  });
  await answer("Save");
  await bar.getByText("Upright cut").waitFor(T);
  all = await stored();
  if (all.p1.data.aspect !== "1:1" || Object.keys(all).length !== 2) throw new Error("Save before a hand-over wrote " + JSON.stringify(all).slice(0, 300));
  if ((await aspect()) !== "9:16") throw new Error("the handed-over project opened with " + (await aspect()));

  // Closing the window asks with the same keyboard hold, and gives the focus back where it was.
  await bar.getByRole("button", { name: "1:1" }).click();
  await bar.getByLabel("Unsaved changes").waitFor(T);
  await bar.getByRole("button", { name: "1:1" }).focus();
  await page.evaluate(() => window.__emit("close-requested", null));
  const closing = page.getByRole("dialog", { name: "Save the cut before closing?" });
  await closing.waitFor(T);
  await goesRound(page);
  await closing.getByRole("button", { name: "Cancel" }).click();
  await closing.waitFor({ state: "detached", ...T });
  if ((await focused(page)) !== "1:1") throw new Error("the focus went to " + (await focused(page)) + " after closing was cancelled");
});

await flow("a 5,000-line script and a 2,000-clip project keep the page responsive", "script", async (page) => {
  const lines = Array.from({ length: 5000 }, (_, i) => "shot number " + i).join("\n");
  await assemble(page, lines);
  const strip = page.getByRole("region", { name: "Rough cut" });
  await strip.getByText("5000 scenes ·", { exact: false }).waitFor(LONG);
  const cards = await strip.locator("article.rs-card").count();
  if (cards === 0 || cards > 60) throw new Error(cards + " scene cards drawn for 5,000 scenes");
  const most = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "search").length);
  if (most !== 5000) throw new Error(most + " scene searches for 5,000 lines");

  // A saved project of 2,000 clips opens; the bin draws only the rows in view.
  await page.evaluate(() => {
    const shot = (i) => ({ id: "b" + i, path: "/lib/b" + i + ".mp4", source: "b" + i, thumb: "", start: 0, end: 2, score: 0.5, kind: "clip" });
    const bin = Array.from({ length: 2000 }, (_, i) => shot(i));
    const clips = bin.map((b, i) => ({ id: "tl" + (i + 1), binId: b.id, label: b.source, thumb: "", path: b.path, kind: "clip", srcStart: 0, srcEnd: 2 }));
    localStorage.setItem("flow.projects", JSON.stringify({ big: { id: "big", name: "Big cut", created_at: 1, updated_at: 1, data: { clips, bin, scenes: [] } } }));
  });
  await page.getByTitle("Project menu").click();
  await page.getByRole("menuitem", { name: "Open project…" }).click();
  await page.getByRole("dialog", { name: "Open project" }).getByText("Big cut").click();
  // The assembled cut is not saved: it is given up for the big project.
  await page.getByRole("dialog", { name: "Save the cut before opening another?" }).getByRole("button", { name: "Don't save" }).click();
  const bar = page.locator(".ed-top");
  await bar.getByText("2000 clips · 66:40").waitFor(LONG);
  const rows = await page.locator("aside.cb .cb-row").count();
  if (rows === 0 || rows > 100) throw new Error(rows + " bin rows drawn for 2,000 items");
  const tiles = await page.locator(".rs-tile").count();
  if (tiles === 0 || tiles > 60) throw new Error(tiles + " clip tiles drawn for 2,000 clips");
  // Tiles reorder by dragging one onto another; the bin follows the clips.
  await page.getByRole("button", { name: "2. b1", exact: true }).dragTo(page.getByRole("button", { name: "1. b0", exact: true }));
  await page.getByRole("button", { name: "1. b1", exact: true }).waitFor(T);
  const head = (await binNames(page)).slice(0, 2);
  if (String(head) !== "b1,b0") throw new Error("bin after dragging a tile: " + head);
  // The bin scrolls to its end and draws the last rows there.
  await page.locator("aside.cb .cb-body").evaluate((el) => (el.scrollTop = el.scrollHeight));
  await page.locator("aside.cb .cb-row", { hasText: "b1999" }).waitFor(T);
});

await close();
process.exit(failed() ? 1 : 0);
