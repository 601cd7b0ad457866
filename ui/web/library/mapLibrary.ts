// The map library, in its build that loads its worker from a script of our own assets (so the
// content-security policy needs no blob: workers). The worker's URL is set once, when the
// interface loads.
import maplibregl from "maplibre-gl/dist/maplibre-gl-csp.js";
import workerUrl from "../../src/maplibre-gl-worker.js?worker&url";

maplibregl.setWorkerUrl(workerUrl);

export { maplibregl };

/** The map-tile server's address built into the interface; "" when none is set. */
export const MAP_SERVER: string = __TOLVANE_MAP_SERVER__;
