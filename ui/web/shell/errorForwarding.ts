// Sends the interface's uncaught errors, unhandled rejections and console errors and warnings
// to the back end's log.
import { logFrontend } from "../bridge/bridge";

export function describeError(value: unknown): string {
  if (value instanceof Error) return value.stack || `${value.name}: ${value.message}`;
  if (typeof value === "string") return value;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

let installed = false;

export function installErrorForwarding(win: Window = window, con: Console = console): void {
  if (installed) return;
  installed = true;
  win.addEventListener("error", (e: ErrorEvent) => {
    logFrontend("error", "uncaught: " + describeError(e.error ?? e.message));
  });
  win.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
    logFrontend("error", "unhandled rejection: " + describeError(e.reason));
  });
  let forwarding = false;
  const wrap = (level: "error" | "warn") => {
    const original = con[level].bind(con);
    con[level] = (...args: unknown[]) => {
      original(...args);
      if (forwarding) return;
      if (args.length > 0 && String(args[0]).startsWith("IPC custom protocol failed")) return;
      forwarding = true;
      try {
        logFrontend(level, args.map(describeError).join(" "));
      } catch {
        // forwarding never throws
      } finally {
        forwarding = false;
      }
    };
  };
  wrap("error");
  wrap("warn");
}
