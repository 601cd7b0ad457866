// A transport for tests: commands answered by handler functions, events emitted by hand.
import type { Transport } from "./transport";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface TestTransport extends Transport {
  calls: { cmd: string; args: Record<string, unknown> }[];
  emit(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
}

export function createTestTransport(handlers: Record<string, Handler> = {}): TestTransport {
  const listeners = new Map<number, { event: string; fn: (e: { event: string; payload: unknown }) => void }>();
  let next = 1;
  const t: TestTransport = {
    calls: [],
    async invoke(cmd, args = {}) {
      t.calls.push({ cmd, args });
      const h = handlers[cmd];
      if (!h) throw "not available yet: " + cmd;
      return await h(args);
    },
    listen(event, fn) {
      const id = next++;
      listeners.set(id, { event, fn });
      return Promise.resolve(() => void listeners.delete(id));
    },
    mediaUrl(path) {
      return "http://asset.localhost/" + encodeURIComponent(path);
    },
    emit(event, payload = null) {
      for (const l of Array.from(listeners.values())) if (l.event === event) l.fn({ event, payload });
    },
    listenerCount(event) {
      return Array.from(listeners.values()).filter((l) => l.event === event).length;
    },
  };
  return t;
}
