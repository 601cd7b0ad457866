// The one place that knows how the page reaches the back end. Inside the desktop program the
// framework puts its bridge object on the window (`__TOLVANE_IPC__`); tests install their own
// transport with `setTransport`; without either the page runs as the browser preview.

export interface Transport {
  /** Invokes a command; rejects with the back end's failure text. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a listener; resolves to its remover. The listener receives {event, payload}. */
  listen(event: string, fn: (e: { event: string; payload: unknown }) => void): Promise<() => void>;
  /** URL of a local file under the local-file protocol. */
  mediaUrl(path: string): string;
  /** The desktop system ("linux", "win", "mac"), where the desktop program says it. */
  readonly platform?: string;
}

declare global {
  interface Window {
    __TOLVANE_IPC__?: Transport;
  }
}

let override: Transport | null | undefined;

/** Installs a transport (tests); `undefined` goes back to the window's bridge object. */
export function setTransport(t: Transport | null | undefined): void {
  override = t;
}

export function transport(): Transport | null {
  if (override !== undefined) return override;
  if (typeof window === "undefined") return null;
  return window.__TOLVANE_IPC__ ?? null;
}
