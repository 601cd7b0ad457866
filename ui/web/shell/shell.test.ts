import { afterEach, describe, expect, it } from "vitest";
import { createTestTransport, type Handler } from "../bridge/testTransport";
import { setTransport } from "../bridge/transport";
import { createAppStore } from "../store/appStore";
import { describeError, installErrorForwarding } from "./errorForwarding";
import { openPendingProject, reloadLibrary, runStartup } from "./startup";
import { indexFill, passProgress, passShown, scanFill, statusBusy } from "./statusLogic";

afterEach(() => setTransport(undefined));

const settings = { onboarded: false, model_id: "siglip-b16", language: "", chat_mode: "", chat_base_url: "", chat_api_key: "", chat_model: "", voice_id: "aria" };

function setup(handlers: Record<string, Handler>) {
  const t = createTestTransport({
    get_settings: () => settings,
    load_session: () => null,
    list_sources: () => ["/known"],
    library_status: () => ({ missing_paths: ["/known/x.mp4"], offline_sources: [] }),
    load_library: () => null,
    pending_imports: () => [],
    ...handlers,
  });
  setTransport(t);
  return { t, store: createAppStore({ lang: "en" }) };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("start-up", () => {
  it("first run opens the onboarding; folders come from list_sources without a session", async () => {
    const { store } = setup({});
    await runStartup(store);
    await flush();
    const s = store.getState();
    expect(s.showSettings).toBe(true);
    expect(s.sources).toEqual(["/known"]);
    expect(s.items).toEqual([]);
    expect(s.missingPaths.has("/known/x.mp4")).toBe(true);
  });

  it("takes the stored language and stops at a failing step", async () => {
    const { t, store } = setup({
      get_settings: () => ({ ...settings, onboarded: true, language: "de" }),
      load_session: () => ({ sources: [], items: [{ path: "/s/a.mp4" }] }),
      load_library: () => Promise.reject("not available yet: load_library"),
    });
    const errors: unknown[] = [];
    const orig = console.error;
    console.error = (...a: unknown[]) => void errors.push(a);
    await runStartup(store);
    console.error = orig;
    expect(store.getState().lang).toBe("de");
    expect(store.getState().showSettings).toBe(false);
    expect(store.getState().items).toHaveLength(1);
    expect(store.getState().sources).toEqual(["/known"]);
    expect(errors).toHaveLength(1);
    expect(t.calls.map((c) => c.cmd)).not.toContain("pending_imports");
  });

  it("a pending project opens the editor", async () => {
    const { store } = setup({ take_pending_open: () => "/p/cut.json" });
    await openPendingProject(store);
    expect(store.getState().pendingOpen).toBe("/p/cut.json");
    expect(store.getState().screen).toBe("editor");
  });

  it("library-changed reloads without falling back to list_sources", async () => {
    const { t, store } = setup({
      load_session: () => ({ sources: ["/s"], items: [] }),
      load_library: () => ({ videos: 2, frames: 9 }),
      classify: () => ({ folders: [{ key: "beach", count: 1, paths: [] }], tags: [], colors: [] }),
      best_covers: () => [],
    });
    await reloadLibrary(store);
    await flush();
    expect(store.getState().indexed).toEqual({ videos: 2, frames: 9 });
    expect(store.getState().smartFolders).toHaveLength(1);
    expect(t.calls.map((c) => c.cmd)).not.toContain("list_sources");
  });
});

describe("error forwarding", () => {
  it("describes errors, texts and other values", () => {
    const e = new Error("boom");
    e.stack = "";
    expect(describeError(e)).toBe("Error: boom");
    expect(describeError("plain")).toBe("plain");
    expect(describeError({ a: 1 })).toBe('{"a":1}');
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(describeError(cyclic)).toBe("[object Object]");
  });

  it("forwards console output once, never the IPC noise, never recursively", () => {
    const logged: unknown[] = [];
    const t = createTestTransport({
      log_frontend: (a) => {
        logged.push(a);
        fakeConsole.error("while forwarding");
      },
    });
    setTransport(t);
    const printed: unknown[][] = [];
    const fakeConsole = { error: (...a: unknown[]) => void printed.push(a), warn: (...a: unknown[]) => void printed.push(a) } as unknown as Console;
    const fakeWindow = { addEventListener: () => {} } as unknown as Window;
    installErrorForwarding(fakeWindow, fakeConsole);
    fakeConsole.warn("disk", { free: 0 });
    fakeConsole.error("IPC custom protocol failed, falling back");
    expect(printed).toHaveLength(3);
    expect(t.calls.filter((c) => c.cmd === "log_frontend").map((c) => c.args)).toEqual([
      { level: "warn", message: 'disk {"free":0}' },
    ]);
  });
});

describe("status bar", () => {
  it.each([
    [null, 8],
    [{ done: 0, total: 0 }, 8],
    [{ done: 5, total: 10 }, 50],
    [{ done: 12, total: 10 }, 100],
  ])("scan fill of %j is %s", (p, fill) => expect(scanFill(p)).toBe(fill));

  it("indexing without a total pulses; passes vanish when done reaches total", () => {
    expect(indexFill(null)).toBeNull();
    expect(indexFill({ done: 1, total: 4 })).toBe(25);
    expect(passProgress({ done: 0, total: 0 })).toBeNull();
    expect(passProgress({ done: 10, total: 10 })).toBeNull();
    expect(passShown("speech", { done: 2, total: 10 })).toBe(3);
    expect(passShown("caption", { done: 2, total: 10 })).toBe(2);
  });

  it("the live dot pulses only while something runs", () => {
    const idle = { speech: null, caption: null, ocr: null, face: null };
    expect(statusBusy(false, false, idle)).toBe(false);
    expect(statusBusy(true, false, idle)).toBe(true);
    expect(statusBusy(false, true, idle)).toBe(true);
    expect(statusBusy(false, false, { ...idle, ocr: { done: 1, total: 3 } })).toBe(true);
  });
});
