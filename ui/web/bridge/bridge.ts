// Bridge operations: commands, events, media URLs and native dialogs, each with its browser
// preview behaviour.
import { transport } from "./transport";

export type Remover = () => void;
export type Subscription = Promise<Remover>;

export function isDesktop(): boolean {
  return transport() !== null;
}

function desktop() {
  const t = transport();
  if (!t) return Promise.reject("not running in the desktop program");
  return Promise.resolve(t);
}

/** Invokes a command; the failure is the back end's text, passed on unchanged. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const t = await desktop();
  return (await t.invoke(cmd, args)) as T;
}

/** Subscribes to an event from any source; the callback receives the payload. */
export function subscribe<P = unknown>(event: string, fn: (payload: P) => void): Subscription {
  const t = transport();
  if (!t) return Promise.resolve(() => {});
  return t.listen(event, (e) => fn(e.payload as P));
}

/** Ends a subscription once it exists, also when it is still being registered. */
export function unsubscribe(sub: Subscription): void {
  sub.then((remove) => remove()).catch(() => {});
}

export function mediaUrl(path: string): string {
  const t = transport();
  return t ? t.mediaUrl(path) : path;
}

function browserAlert(text: string): void {
  if (typeof window !== "undefined" && typeof window.alert === "function") window.alert(text);
}

export async function showMessage(text: string): Promise<void> {
  const t = transport();
  if (t) {
    try {
      await t.invoke("plugin:dialog|message", { message: text });
      return;
    } catch {
      // fall back to the browser's own box so that the message is never lost
    }
  }
  browserAlert(text);
}

export async function askConfirm(text: string): Promise<boolean> {
  const t = transport();
  if (t) {
    try {
      const answer = await t.invoke("plugin:dialog|message", { message: text, kind: "ask" });
      return answer === true || answer === "Yes";
    } catch {
      // fall through to the browser's confirm box
    }
  }
  return typeof window !== "undefined" && typeof window.confirm === "function" ? window.confirm(text) : false;
}

export function logFrontend(level: "error" | "warn", message: string): void {
  const t = transport();
  if (!t) return;
  try {
    t.invoke("log_frontend", { level, message }).catch(() => {});
  } catch {
    // a transport that throws synchronously changes nothing for the caller
  }
}

export async function openExternal(url: string): Promise<void> {
  const t = transport();
  if (!t) {
    window.open(url, "_blank", "noopener");
    return;
  }
  await t.invoke("open_external", { url });
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export async function pickSavePath(
  defaultName = "tolvane_export.mp4",
  filter: DialogFilter = { name: "视频", extensions: ["mp4"] },
): Promise<string | null> {
  const answer = await invoke("plugin:dialog|save", { defaultPath: defaultName, filters: [filter] });
  return typeof answer === "string" ? answer : null;
}

export async function pickAudioFile(): Promise<string | null> {
  const answer = await invoke("plugin:dialog|open", {
    multiple: false,
    directory: false,
    filters: [{ name: "Audio", extensions: ["mp3", "m4a", "aac", "wav", "flac", "ogg", "opus"] }],
  });
  return typeof answer === "string" ? answer : null;
}
