// Finds text that does not fit where the page shows it. Runs inside the page:
//   page.evaluate(layoutFaults, { scope: "css selector" | null })
// and answers a list of faults, each naming the text and what is wrong with it:
// - text cut off (ellipsis, hidden overflow) by a box that clips it, or outside the window,
//   unless the title of the element showing it holds its whole text;
// - a one-line label (buttons, options, section labels, switches) that wraps;
// - a placeholder longer than its field;
// - a control that something else (not a pop-over) lies over, so that it cannot be clicked.
// Inert and hidden parts are skipped; scrolling panels only count sideways overflow.
export function layoutFaults({ scope }) {
  const root = scope ? document.querySelector(scope) : document.body;
  if (!root) return ["scope " + scope + " not found"];
  const faults = [];
  const say = (what, el, text) => {
    const c = el.getAttribute("class");
    const cls = c ? "." + c.trim().split(/\s+/).join(".") : "";
    faults.push(what + ": " + JSON.stringify(text.slice(0, 80)) + " in <" + el.tagName.toLowerCase() + cls + ">");
  };
  const skipped = (el) => !!el.closest("[inert], [aria-hidden='true']");
  const visible = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.display === "none" || cs.visibility === "hidden" || Number(cs.opacity) === 0) return false;
    }
    return true;
  };
  // The boxes that clip an element, innermost first, each with the axes it clips.
  const clips = (el) => {
    // Outside a scrolling panel text may lie above or below the boxes around the panel.
    const out = [];
    let scrolled = false;
    for (let e = el.parentElement; e && e !== document.documentElement; e = e.parentElement) {
      const cs = getComputedStyle(e);
      const scrollY = cs.overflowY === "auto" || cs.overflowY === "scroll";
      const x = cs.overflowX !== "visible";
      const y = cs.overflowY !== "visible" && !scrollY && !scrolled;
      if (x || y) out.push({ e, x, y, r: e.getBoundingClientRect() });
      if (scrollY) scrolled = true;
    }
    out.push({ e: null, x: true, y: !scrolled, r: { left: 0, top: 0, right: innerWidth, bottom: innerHeight } });
    return out;
  };
  const FLOATING = ".tooltip, .omni-panel, .select-list, .lv-selbar, .update-banner, .pv, .script-backdrop";
  const oneLine = ".btn, [role='option'], .sb-section, .in-label, .seg-opt, .section-label, .set-caps, .sb-label, .lv-title, .tooltip, .select-label, .omni-script, .omni-kbd, .rs-pct, .rs-match .rs-link, .ed-name";
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    const el = n.parentElement;
    if (!text || !el || skipped(el) || !visible(el)) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = Array.from(range.getClientRects()).filter((r) => r.width > 0 && r.height > 0);
    if (rects.length === 0) continue;
    let cut = false;
    for (const c of clips(el)) {
      for (const r of rects) {
        if (c.x && (r.left < c.r.left - 1 || r.right > c.r.right + 1)) cut = true;
        if (c.y && (r.top < c.r.top - 1 || r.bottom > c.r.bottom + 1)) cut = true;
      }
      if (cut) break;
    }
    // A label shortened to the room it has (timeline items, whose width is their length) is
    // fine when the title of the element that shows it holds its whole text (a folder's title
    // is its path).
    if (cut && !(el.closest("[title]")?.getAttribute("title") ?? "").includes(n.parentElement.textContent.trim())) say("cut off", el, text);
    const single = el.closest(oneLine);
    if (single && new Set(rects.map((r) => Math.round(r.top))).size > 1) say("wraps", el, text);
  }
  const ctx = document.createElement("canvas").getContext("2d");
  for (const input of root.querySelectorAll("input[placeholder], textarea[placeholder]")) {
    if (input.value || !input.placeholder || skipped(input) || !visible(input)) continue;
    const cs = getComputedStyle(input);
    ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    if (ctx.measureText(input.placeholder).width > room + 1) say("placeholder cut off", input, input.placeholder);
  }
  for (const control of root.querySelectorAll("button, input, [role='button'], select, textarea")) {
    // A control that takes no input (disabled, or aria-disabled and so passed through by the
    // pointer) need not be reachable.
    if (skipped(control) || !visible(control) || control.disabled || control.getAttribute("aria-disabled") === "true") continue;
    const r = control.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const x = (r.left + r.right) / 2;
    const y = (r.top + r.bottom) / 2;
    // Only where the control is in view inside its scrolling panels.
    let inView = true;
    for (let e = control.parentElement; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.overflowY === "visible" && cs.overflowX === "visible") continue;
      const b = e.getBoundingClientRect();
      // A centre on the very edge of a scrolling panel (within a pixel) is scrolled out of view.
      if (x < b.left + 1 || x > b.right - 1 || y < b.top + 1 || y > b.bottom - 1) inView = false;
    }
    if (!inView || x < 0 || y < 0 || x > innerWidth || y > innerHeight) continue;
    const top = document.elementFromPoint(x, y);
    // Pop-overs and floating bars lie over the screen by design.
    if (top && top !== control && !control.contains(top) && !top.closest(FLOATING)) {
      say("covered by <" + top.tagName.toLowerCase() + "." + String(top.getAttribute("class") || "").split(" ")[0] + ">", control, control.getAttribute("aria-label") || control.textContent || "");
    }
  }
  return faults;
}
