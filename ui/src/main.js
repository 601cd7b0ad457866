// A small page of the desktop shell's own, shown until the real interface exists. It shows
// whether the back end answers and which project was handed over, and checks its bridge once:
// an unknown command must fail, and a sub-frame must not be able to call commands.
import "./style.css";

const ipc = window.__TOLVANE_IPC__;

function log(message) {
  if (ipc) ipc.invoke("log_frontend", { level: "info", message }).catch(() => {});
}

function el(tag, text, id) {
  const e = document.createElement(tag);
  if (text) e.textContent = text;
  if (id) e.id = id;
  return e;
}

async function frameProbe() {
  // Sub-frame: tries the message handler directly, without the bridge of the top frame.
  let result;
  try {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvane;
    result = h ? await h.postMessage(JSON.stringify({ cmd: "app_ready", args: {} })) : "no handler";
  } catch (e) {
    result = "threw " + e;
  }
  window.parent.postMessage({ probe: "frame", result: String(result) }, window.location.origin);
}

async function main() {
  const root = document.getElementById("root");
  root.append(el("header", "Tolvane"));
  const body = el("main");
  const status = el("p", "Connecting to the back end…", "status");
  const opened = el("p", "", "open-project");
  body.append(status, opened);
  root.append(body);
  if (!ipc) {
    status.textContent = "The desktop bridge is missing.";
    return;
  }
  ipc.listen("open-project", (e) => {
    opened.textContent = "Project to open: " + e.payload;
    log("open-project event: " + e.payload);
  });
  try {
    const answer = await ipc.invoke("app_ready");
    status.textContent = answer;
    log("page ready: " + answer);
  } catch (e) {
    status.textContent = "The back end did not answer: " + e;
  }
  const pending = await ipc.invoke("take_pending_open").catch(() => null);
  if (pending) {
    opened.textContent = "Project to open: " + pending;
    log("pending open: " + pending);
  }
  await ipc.invoke("__bridge_self_test__").then(
    () => log("bridge self-test: unknown command answered"),
    (e) => log("bridge self-test: " + e),
  );
  window.addEventListener("message", (e) => {
    if (e.source && e.data && e.data.probe === "frame") log("bridge self-test: frame call answered " + e.data.result);
  });
  const frame = el("iframe");
  frame.className = "probe";
  frame.src = "/__frame_probe";
  document.body.append(frame);
}

if (window.top !== window) frameProbe();
else main();
