// The places map's logic apart from the map library: its source data, layers, the sets it
// reports to the grid, the popup's markup and the drag rules.
import { placeLabel } from "../bridge/commands";
import type { LibraryItem, PlaceEntry } from "../bridge/types";

/** The map style's URL on the tile server; "" when no server is set. */
export function mapStyleUrl(server: string): string {
  const base = server.trim().replace(/\/+$/, "");
  return base ? base + "/styles/dark" : "";
}

export const MAP_CENTER: [number, number] = [0, 20];
export const MAP_ZOOM = 1.3;
export const ATTRIBUTION = "Place names © GeoNames";
export const CLUSTER_MAX_ZOOM = 16;
export const CLUSTER_RADIUS = 44;

export interface PointFeature {
  type: "Feature";
  id: number;
  geometry: { type: "Point"; coordinates: [number, number] };
  properties: { path: string; manual: boolean };
}

/** One point per place record, in list order, the feature id being the index. */
export function placesGeoJson(places: readonly PlaceEntry[]): { type: "FeatureCollection"; features: PointFeature[] } {
  return {
    type: "FeatureCollection",
    features: places.map((p, i) => ({
      type: "Feature",
      id: i,
      geometry: { type: "Point", coordinates: [p.lon, p.lat] },
      properties: { path: p.path, manual: !!p.manual },
    })),
  };
}

const hasCount = ["has", "point_count"];

/** The three layers on the source "places", in drawing order. */
export const PLACE_LAYERS = [
  {
    id: "clusters",
    type: "circle",
    source: "places",
    filter: hasCount,
    paint: {
      "circle-color": "#2997ff",
      "circle-opacity": 0.85,
      "circle-stroke-width": 2,
      "circle-stroke-color": "rgba(255,255,255,0.85)",
      "circle-radius": ["step", ["get", "point_count"], 14, 10, 18, 100, 23, 1000, 29],
    },
  },
  {
    id: "cluster-count",
    type: "symbol",
    source: "places",
    filter: hasCount,
    layout: {
      "text-field": "{point_count_abbreviated}",
      "text-font": ["Noto Sans Regular"],
      "text-size": 12,
      "text-allow-overlap": true,
    },
    paint: { "text-color": "#fff" },
  },
  {
    id: "point",
    type: "circle",
    source: "places",
    filter: ["!", hasCount],
    paint: {
      "circle-color": ["case", ["get", "manual"], "#ff9f0a", "#2997ff"],
      "circle-radius": 7,
      "circle-stroke-width": 2,
      "circle-stroke-color": "#fff",
    },
  },
] as const;

/** Paths of the library items that have a path and no place record. */
export function unplacedPaths(items: readonly LibraryItem[], places: readonly PlaceEntry[]): string[] {
  const placed = new Set(places.map((p) => p.path));
  return items.filter((it) => !!it.path && !placed.has(it.path)).map((it) => it.path as string);
}

export interface Bounds {
  west: number;
  south: number;
  east: number;
  north: number;
}

/** Paths of the places inside the visible bounds; the map may show the world more than once,
 *  so a longitude counts also one turn to either side. */
export function pathsInView(places: readonly PlaceEntry[], b: Bounds): Set<string> {
  const out = new Set<string>();
  const inLon = (lon: number) => lon >= b.west && lon <= b.east;
  for (const p of places) {
    if (!(p.lat >= b.south && p.lat <= b.north)) continue;
    if (inLon(p.lon) || inLon(p.lon + 360) || inLon(p.lon - 360)) out.add(p.path);
  }
  return out;
}

/** The bounding box [[west, south], [east, north]] of points given as [lon, lat]; null for none. */
export function boundsOf(points: readonly (readonly [number, number])[]): [[number, number], [number, number]] | null {
  if (points.length === 0) return null;
  let w = Infinity, s = Infinity, e = -Infinity, n = -Infinity;
  for (const [lon, lat] of points) {
    w = Math.min(w, lon), e = Math.max(e, lon), s = Math.min(s, lat), n = Math.max(n, lat);
  }
  return [[w, s], [e, n]];
}

/** The one spot of a cluster's leaves when they all lie within 0.00001 degrees of each other
 *  in both directions; null when they are spread (the map zooms to them instead). */
export function singleSpot(points: readonly (readonly [number, number])[]): [number, number] | null {
  const b = boundsOf(points);
  if (!b) return null;
  return b[1][0] - b[0][0] < 0.00001 && b[1][1] - b[0][1] < 0.00001 ? [b[0][0], b[0][1]] : null;
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c] as string);
}

/** The last part of a path after "/" or "\"; the whole path when that is empty. */
export function fileNameOf(path: string): string {
  const last = path.split(/[/\\]/).pop() ?? "";
  return last || path;
}

/** The popup's paths whose location was set by hand. */
export function manualPathsOf(paths: readonly string[], places: readonly PlaceEntry[]): string[] {
  const manual = new Set(places.filter((p) => p.manual).map((p) => p.path));
  return paths.filter((p) => manual.has(p));
}

export const POPUP_NAMES = 5;

/** The popup's markup: the place of the first path, up to five file names and the number of the
 *  others, and the remove button when any path was placed by hand. Every text is escaped. */
export function popupHtml(
  paths: readonly string[],
  places: readonly PlaceEntry[],
  t: (key: string, values?: Record<string, string | number>) => string,
): string {
  const first = places.find((p) => p.path === paths[0]);
  const title = placeLabel(first?.place ?? null, true) || t("places.unknownPlace");
  const lines = paths.slice(0, POPUP_NAMES).map((p) => `<div class="plp-name">${escapeHtml(fileNameOf(p))}</div>`);
  if (paths.length > POPUP_NAMES) lines.push(`<div class="plp-more" style="opacity:.55">+${paths.length - POPUP_NAMES}</div>`);
  const remove =
    manualPathsOf(paths, places).length > 0
      ? `<button type="button" class="plp-remove" data-remove="1">${escapeHtml(t("places.removeLocation"))}</button>`
      : "";
  return (
    `<div class="plp" style="font-size:12px;color:#f5f5f7">` +
    `<div class="plp-title">${escapeHtml(title)}</div>${lines.join("")}${remove}</div>`
  );
}

/** A press becomes a drag once the pointer has moved 6 px from where it was pressed. */
export const DRAG_THRESHOLD = 6;
export const isDragMove = (dx: number, dy: number) => Math.hypot(dx, dy) >= DRAG_THRESHOLD;

/** Whether a window point lies inside a rectangle, edges included. */
export function insideRect(r: { left: number; top: number; right: number; bottom: number }, x: number, y: number): boolean {
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
}

/** The paths a pressed card drags: all selected cards when it is one of them, else its own. */
export function dragPaths(pressed: { id: string; path?: string | null }, selected: readonly { id: string; path?: string | null }[]): string[] {
  const list = selected.some((c) => c.id === pressed.id) ? selected : [pressed];
  return list.map((c) => c.path).filter((p): p is string => !!p);
}
