/*
 * Assembles one JavaScript text from up to three self-contained scripts and exposes it as a C
 * string. The load report is always included; the bridge check and the page probe are appended
 * when their environment variables ask for them. The environment is read once, while the text is
 * built during static initialisation, and the text then stays fixed for the rest of the process.
 * In the page, each script marks the window with a flag of its own, so a second evaluation does
 * nothing. The two test scripts report through the bridge's log_frontend command, while the load
 * report draws into the document and needs no bridge.
 */
#include "app/diagnostics.hpp"

#include <cstdlib>
#include <string>

namespace tolvane::app {

namespace {

// The error listener uses the capture phase because failed loads of scripts, images and style
// sheets do not bubble up to the window. Such an event targets the element, whose src or href
// tells it apart from a script error. After 4000 ms, a root with a child element ends the check
// and the collected messages go unused. Otherwise the report is shown at once, then replaced by
// the same lines plus the fetch results. A failed fetch becomes a text line, so it cannot reject
// Promise.all and hide the others. Lines are set as textContent, so markup in them stays plain
// text.
const char* const LOAD_REPORT_SCRIPT = R"JS((function () {
  if (window.__diagInstalled) return;
  window.__diagInstalled = true;
  var messages = [];
  window.addEventListener("error", function (e) {
    var t = e.target;
    if (t && t !== window && (t.src || t.href)) {
      messages.push("Failed to load resource: " + (t.src || t.href));
      return;
    }
    var line = "JS error: " + (e.message || String(e));
    if (e.filename) line += " @ " + e.filename + ":" + e.lineno;
    messages.push(line);
  }, true);
  window.addEventListener("unhandledrejection", function (e) {
    var r = e.reason;
    messages.push("Unhandled rejection: " + ((r && (r.stack || r.message)) || String(r)));
  });
  document.addEventListener("securitypolicyviolation", function (e) {
    messages.push("CSP violation: blocked=" + e.blockedURI + " directive=" + e.violatedDirective +
                  " disposition=" + e.disposition);
  });
  function show(lines) {
    var pre = document.getElementById("__diag");
    if (!pre) {
      pre = document.createElement("pre");
      pre.id = "__diag";
      pre.style.cssText = "position:fixed;inset:0;z-index:2147483647;margin:0;padding:20px;" +
        "white-space:pre-wrap;word-break:break-word;background:#0b0b0c;color:#e6e6e6;" +
        "font:13px/1.5 ui-monospace,Menlo,monospace;overflow:auto";
      (document.body || document.documentElement).appendChild(pre);
    }
    pre.textContent = lines.join("\n");
  }
  setTimeout(function () {
    var root = document.getElementById("root");
    if (root && root.firstElementChild) return;
    var lines = ["Tolvane could not finish loading.", "", "href: " + location.href,
      "desktop bridge present: " + (typeof window.__TOLVANE_IPC__ !== "undefined"),
      "root element: " + (root ? "present" : "MISSING"), "readyState: " + document.readyState, ""];
    lines = lines.concat(messages.length ? messages
      : ["(no JS errors captured \u2014 the frontend bundle likely never executed)"]);
    show(lines);
    var urls = [];
    document.querySelectorAll("script[src]").forEach(function (s) { urls.push(s.src); });
    document.querySelectorAll("link[rel=stylesheet][href]").forEach(function (l) { urls.push(l.href); });
    Promise.all(urls.map(function (u) {
      return fetch(u, { cache: "no-store" }).then(function (r) {
        return u + " -> HTTP " + r.status + " content-type=" + r.headers.get("content-type");
      }, function (err) { return u + " -> fetch threw: " + err; });
    })).then(function (probe) {
      show(lines.concat(["", "--- active fetch probe ---"], probe));
    });
  }, 4000);
})();)JS";

// Bridge self-check for the end-to-end test: once the interface has mounted, it logs a command
// round trip, an unknown command's failure, the "open-project" events it receives, what a
// sub-frame's direct call to the message handler answers, and how the card thumbnails loaded.
const char* const BRIDGE_CHECK_SCRIPT = R"JS((function () {
  var ipc = window.__TOLVANE_IPC__;
  if (!ipc || window.__bridgeCheckInstalled) return;
  window.__bridgeCheckInstalled = true;
  function log(m) { ipc.invoke("log_frontend", { level: "info", message: m }).catch(function () {}); }
  ipc.listen("open-project", function (e) { log("open-project event: " + e.payload); });
  function run() {
    ipc.invoke("app_ready").then(function (a) { log("page ready: " + a); },
                                 function (e) { log("page ready failed: " + e); });
    ipc.invoke("__bridge_self_test__").then(function () { log("bridge self-test: unknown command answered"); },
                                            function (e) { log("bridge self-test: " + e); });
    var frame = document.createElement("iframe");
    frame.style.cssText = "position:absolute;width:1px;height:1px;border:0;visibility:hidden";
    frame.onload = function () {
      var r;
      try {
        var h = frame.contentWindow.webkit.messageHandlers.tolvane;
        r = h.postMessage(JSON.stringify({ cmd: "app_ready", args: {} }));
      } catch (e) { r = Promise.resolve("threw " + e); }
      Promise.resolve(r).then(function (v) { log("bridge self-test: frame call answered " + v); },
                              function (e) { log("bridge self-test: frame call answered threw " + e); });
    };
    frame.src = "/__frame_probe";
    document.body.appendChild(frame);
    watchThumbnails();
  }
  // Card thumbnails: every one that fails to load is logged with its address, and whenever all
  // card images on screen have finished (loaded or failed) and the tally differs from the last
  // one, the tally is logged.
  function watchThumbnails() {
    document.addEventListener("error", function (e) {
      var t = e.target;
      if (t && t.classList && t.classList.contains("rc-thumb")) log("thumbnail failed to load: " + t.src);
    }, true);
    var last = "";
    (function tally() {
      var shown = 0, broken = 0, pending = 0;
      document.querySelectorAll("img.rc-thumb").forEach(function (img) {
        var r = img.getBoundingClientRect();
        if (r.width <= 0 || r.height <= 0 || r.bottom <= 0 || r.right <= 0 ||
            r.top >= window.innerHeight || r.left >= window.innerWidth) return;
        if (!img.complete) pending++;
        else if (img.naturalWidth > 0) shown++;
        else broken++;
      });
      var line = "thumbnails on screen: " + shown + " shown, " + broken + " broken";
      if (!pending && shown + broken > 0 && line !== last) { last = line; log(line); }
      setTimeout(tally, 250);
    })();
  }
  (function wait() {
    var root = document.getElementById("root");
    if (root && root.firstElementChild) run();
    else setTimeout(wait, 100);
  })();
})();)JS";

// Page probe for the end-to-end tests that drive the window with real X input: whenever it
// changes, it logs where the visible controls are on the screen (the page-to-screen offset is
// learnt from the pointer's events), which one has the focus, which switches are on, what a
// focused text field holds, the editor's top-bar and rough-cut texts, the timeline's playhead and
// how many animations that end are still running. It only reads the page; nothing outside the
// page can give it work.
const char* const PAGE_PROBE_SCRIPT = R"JS((function () {
  var ipc = window.__TOLVANE_IPC__;
  if (!ipc || window.__pageProbeInstalled) return;
  window.__pageProbeInstalled = true;
  var off = null;
  window.addEventListener("mousemove", function (e) { off = [e.screenX - e.clientX, e.screenY - e.clientY]; }, true);
  var SEL = "button,[role=button],[role=menuitem],[role=dialog],[role=status],textarea,input,[role=region]," +
    "section[aria-label]," +
    ".tl-ruler,.tl-clip";
  function kind(el) {
    if (el.classList.contains("tl-ruler")) return "ruler";
    if (el.classList.contains("tl-clip")) return "clip";
    if (el.getAttribute("role")) return el.getAttribute("role");
    return el.tagName.toLowerCase();
  }
  function name(el) {
    var n = el.getAttribute("aria-label") || (el.tagName === "TEXTAREA" || el.tagName === "INPUT" ? "" : el.innerText) ||
      el.getAttribute("title") || el.getAttribute("placeholder") || "";
    return n.replace(/\s+/g, " ").trim().slice(0, 80);
  }
  function text(sel) {
    var el = document.querySelector(sel);
    return el ? el.innerText.replace(/\s+/g, " ").trim().slice(0, 300) : null;
  }
  var last = "";
  (function snap() {
    var els = [];
    if (off) {
      document.querySelectorAll(SEL).forEach(function (el) {
        var r = el.getBoundingClientRect();
        if (r.width <= 0 || r.height <= 0 || r.bottom <= 0 || r.right <= 0 ||
            r.top >= window.innerHeight || r.left >= window.innerWidth) return;
        var cx = Math.round((Math.max(r.left, 0) + Math.min(r.right, window.innerWidth)) / 2 + off[0]);
        var cy = Math.round((Math.max(r.top, 0) + Math.min(r.bottom, window.innerHeight)) / 2 + off[1]);
        var flags = (el.disabled || el.getAttribute("aria-disabled") === "true" ? "d" : "") +
          (el.getAttribute("aria-pressed") === "true" ? "p" : "") + (el.getAttribute("aria-checked") === "true" ? "c" : "") +
          (el === document.activeElement ? "f" : "");
        var outer = el.parentElement && el.parentElement.closest("[aria-label]");
        els.push([kind(el), name(el), cx, cy, flags, outer ? name(outer) : "",
                  el.getAttribute("title") || ""]);
      });
    }
    var a = document.activeElement;
    // A password field's value is never logged.
    var value = a && (a.tagName === "TEXTAREA" || (a.tagName === "INPUT" && a.type !== "password")) ? a.value : null;
    var head = document.querySelector(".tl-playhead");
    // Running animations that end (a card sliding in): until they do, the places above move.
    var moving = document.getAnimations ? document.getAnimations().filter(function (an) {
      return an.playState === "running" && an.effect && isFinite(an.effect.getComputedTiming().endTime);
    }).length : 0;
    var line = JSON.stringify({ off: off, els: els, value: value, top: text(".ed-top"), strip: text(".rs-strip .rs-head"),
                                playhead: head ? head.getAttribute("data-time") : null, moving: moving });
    if (line !== last) {
      last = line;
      // A log line holds at most 4,000 characters: a long state goes out in numbered pieces.
      var chars = Array.from(line), size = 3000, n = Math.max(1, Math.ceil(chars.length / size));
      for (var i = 0; i < n; i++) {
        ipc.invoke("log_frontend", { level: "info",
          message: "page probe " + (i + 1) + "/" + n + ": " + chars.slice(i * size, (i + 1) * size).join("") }).catch(function () {});
      }
    }
    setTimeout(snap, 200);
  })();
})();)JS";

// Joins the scripts without a separator, which works because each ends in "})();". Without that
// last semicolon, the "(" that opens the next script would be read as a call on the previous one's
// result. Each also sits in its own function, so an early return, such as the test scripts' when
// the bridge object is absent, leaves the others running. With both variables set to 1 the order
// is load report, bridge check, page probe.
std::string load_script() {
  std::string s = LOAD_REPORT_SCRIPT;
  const char* check = std::getenv("TOLVANE_BRIDGE_SELF_CHECK");
  // getenv gives null for an unset variable, and building a std::string from null is undefined
  // behaviour, hence the null test ahead of the comparison. The match is exact: an empty value,
  // "0" or "true" leaves the script out.
  if (check && std::string(check) == "1") s += BRIDGE_CHECK_SCRIPT;
  const char* probe = std::getenv("TOLVANE_PAGE_PROBE");
  // Independent of the bridge check, so both may be on together; their log lines are told apart by
  // the "page probe" prefix. A state of 7,200 characters arrives as pieces 1/3 to 3/3, of 3,000,
  // 3,000 and 1,200 characters, each below the 4,000 at which frontend_log_text cuts.
  if (probe && std::string(probe) == "1") s += PAGE_PROBE_SCRIPT;
  return s;
}

// Owns the text. The function-local static is built on the first call, once even if threads race,
// and nothing changes it afterwards, so a pointer from c_str() stays valid until the string is
// destroyed at process exit. Returning by value would hand out a copy whose buffer is gone at the
// end of the calling expression.
const std::string& load_script_text() {
  static const std::string text = load_script();
  return text;
}

}  // namespace

// The pointer is null until this file's dynamic initialisation has run, normally before main, so
// an initialiser in another source file must not rely on it. Both variables are read at that
// moment; a setenv in main comes too late. The header's extern declaration has to be visible here,
// because a const object at namespace scope otherwise has internal linkage and other files could
// not link to it.
const char* const LOAD_DIAGNOSTICS_SCRIPT = load_script_text().c_str();

}  // namespace tolvane::app
