// The map library, in its build that loads its worker from a script of our own assets (so the
// content-security policy needs no blob: workers). The worker's URL is set once, when the
// interface loads.
import maplibregl from "maplibre-gl/dist/maplibre-gl-csp.js";
import workerUrl from "../../src/maplibre-gl-worker.js?worker&url";

maplibregl.setWorkerUrl(workerUrl);

export { maplibregl };

/** The map-tile server's address: the program's run-time setting when it hands one over, else
 * the one built into the interface; "" when none is set. */
export const MAP_SERVER: string = (() => {
  const given = (globalThis as unknown as { __tolvaneMapServer?: unknown }).__tolvaneMapServer;
  return typeof given === "string" ? given : __TOLVANE_MAP_SERVER__;
})();
