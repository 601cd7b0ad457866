/*
 * Holds one self-contained script that runs inside the page, not in C++. It records failures from
 * the moment it is evaluated, waits once, and then either stays silent or covers the window with a
 * report built from what it gathered. The listeners and the timer share a single message list.
 */
#include "lib/diagnostics.hpp"

namespace tolvane::lib {

// A window flag makes a second evaluation a no-op, so messages aren't recorded twice. The error
// listener needs its capture argument: failed script or style loads fire on the element and don't
// bubble to the window. At 4000 ms any element child of "root" ends the check. Otherwise the
// report is drawn at once and redrawn when the fetches settle; each fetch turns its own failure
// into a text line, so one rejection can't discard the other results. Lines go in through
// textContent, so markup inside a message is shown, not parsed.
const char* const LOAD_DIAGNOSTICS_SCRIPT = R"JS((function () {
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

}  // namespace tolvane::lib
