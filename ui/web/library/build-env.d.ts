// Declarations for what the build provides: the map library's CSP build, worker URLs and the
// map-tile server's address.
declare module "maplibre-gl/dist/maplibre-gl-csp.js" {
  import * as maplibregl from "maplibre-gl";
  export default maplibregl;
}
declare module "*?worker&url" {
  const url: string;
  export default url;
}
declare const __TOLVANE_MAP_SERVER__: string;
