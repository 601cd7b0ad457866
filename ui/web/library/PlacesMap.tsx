// The places map above the library grid: every located file is a point, nearby points merge
// into clusters; the map reports to the grid which paths to show and takes cards dropped on it.
import type { GeoJSONSource, LngLatLike, Map as MlMap, MapGeoJSONFeature, MapMouseEvent } from "maplibre-gl";
import { useEffect, useMemo, useRef, useState } from "react";
import { clearPlace, setPlace } from "../bridge/commands";
import { useStore, useTranslator } from "../store/StoreProvider";
import { registerDropTarget } from "./mapDrag";
import { MAP_SERVER, maplibregl } from "./mapLibrary";
import {
  ATTRIBUTION, CLUSTER_MAX_ZOOM, CLUSTER_RADIUS, MAP_CENTER, MAP_ZOOM, PLACE_LAYERS, boundsOf, insideRect,
  manualPathsOf, mapStyleUrl, pathsInView, placesGeoJson, popupHtml, singleSpot, unplacedPaths,
} from "./placesLogic";

export type MapMode = "view" | "unplaced";

export function PlacesMap({
  mode,
  setMode,
  onPaths,
}: {
  mode: MapMode;
  setMode: (m: MapMode) => void;
  onPaths: (paths: Set<string>) => void;
}) {
  const { places, setPlaces, items } = useStore();
  const t = useTranslator();
  const box = useRef<HTMLDivElement>(null);
  const mapRef = useRef<MlMap | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [offline, setOffline] = useState(() => mapStyleUrl(MAP_SERVER) === "");
  const [hovering, setHovering] = useState(false);
  const [moves, setMoves] = useState(0);
  const fitted = useRef(false);

  // The latest values for the map's own handlers, which are attached once.
  const live = useRef({ places, setPlaces, t });
  live.current = { places, setPlaces, t };

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const style = mapStyleUrl(MAP_SERVER);
    const map = new maplibregl.Map({
      container: el,
      ...(style ? { style } : {}),
      center: MAP_CENTER,
      zoom: MAP_ZOOM,
      fadeDuration: 0,
      attributionControl: { compact: true, customAttribution: ATTRIBUTION },
    });
    mapRef.current = map;
    showFramesThroughCanvas2d(map);
    map.addControl(new maplibregl.NavigationControl({ showCompass: false }), "top-right");
    let styleLoaded = false;

    const openPopup = (at: LngLatLike, paths: string[]) => {
      const { places: list, t: tr, setPlaces: set } = live.current;
      const popup = new maplibregl.Popup({ closeButton: false, className: "places-popup", offset: 10, maxWidth: "240px" })
        .setLngLat(at)
        .setHTML(popupHtml(paths, list, tr))
        .addTo(map);
      const hand = manualPathsOf(paths, list);
      popup.getElement()?.querySelector("[data-remove]")?.addEventListener("click", () => {
        popup.remove();
        clearPlace(hand).then(
          (next) => set(Array.isArray(next) ? next : []),
          () => {},
        );
      });
    };

    map.on("error", (e) => {
      if (!styleLoaded) setOffline(true);
      console.warn("map", e.error);
    });
    map.on("load", () => {
      styleLoaded = true;
      setOffline(false);
      map.addSource("places", {
        type: "geojson",
        data: placesGeoJson(live.current.places) as GeoJSON.FeatureCollection,
        cluster: true,
        clusterMaxZoom: CLUSTER_MAX_ZOOM,
        clusterRadius: CLUSTER_RADIUS,
      });
      for (const layer of PLACE_LAYERS) map.addLayer(layer as unknown as maplibregl.AddLayerObject);

      map.on("click", "clusters", async (e: MapMouseEvent & { features?: MapGeoJSONFeature[] }) => {
        const f = map.queryRenderedFeatures(e.point, { layers: ["clusters"] })[0];
        if (!f) return;
        const src = map.getSource("places") as GeoJSONSource;
        const leaves = await src.getClusterLeaves(f.properties.cluster_id as number, Infinity, 0);
        const coords = leaves.map((l) => (l.geometry as GeoJSON.Point).coordinates as [number, number]);
        const spot = singleSpot(coords);
        if (spot) {
          openPopup(spot, leaves.map((l) => String(l.properties?.path ?? "")));
          return;
        }
        const b = boundsOf(coords);
        if (b) map.fitBounds(b, { padding: 80, maxZoom: 16 });
      });
      map.on("click", "point", (e: MapMouseEvent & { features?: MapGeoJSONFeature[] }) => {
        const paths = (e.features ?? []).map((f) => String(f.properties.path ?? ""));
        if (paths.length > 0) openPopup(e.lngLat, paths);
      });
      for (const id of ["clusters", "point"]) {
        map.on("mouseenter", id, () => (map.getCanvas().style.cursor = "pointer"));
        map.on("mouseleave", id, () => (map.getCanvas().style.cursor = ""));
      }
      setLoaded(true);
    });
    map.on("moveend", () => setMoves((n) => n + 1));

    const resize = new ResizeObserver(() => map.resize());
    resize.observe(el);

    return () => {
      resize.disconnect();
      map.remove();
      mapRef.current = null;
    };
  }, []);

  // Cards can be dropped on the map only while it is online: an offline map draws no points,
  // so a place set there could be neither seen nor removed. No drag starts meanwhile.
  useEffect(() => {
    const el = box.current;
    const map = mapRef.current;
    if (offline || !el || !map) return;
    return registerDropTarget({
      contains: (x, y) => insideRect(el.getBoundingClientRect(), x, y),
      hover: setHovering,
      drop: (x, y, paths) => {
        const r = el.getBoundingClientRect();
        const at = map.unproject([x - r.left, y - r.top]).wrap();
        setPlace(paths, at.lat, at.lng).then(
          (next) => live.current.setPlaces(Array.isArray(next) ? next : live.current.places),
          (err) => console.warn("set_place", err),
        );
      },
    });
  }, [offline]);
  useEffect(() => {
    if (offline) setHovering(false);
  }, [offline]);

  // The source follows the list; the first non-empty list is fitted once for this map.
  useEffect(() => {
    const map = mapRef.current;
    if (!map || !loaded) return;
    (map.getSource("places") as GeoJSONSource | undefined)?.setData(placesGeoJson(places) as GeoJSON.FeatureCollection);
    if (!fitted.current && places.length > 0) {
      fitted.current = true;
      const b = boundsOf(places.map((p) => [p.lon, p.lat] as [number, number]));
      if (b) map.fitBounds(b, { padding: 60, maxZoom: 12, animate: false });
    }
  }, [places, loaded]);

  const unplaced = useMemo(() => unplacedPaths(items, places), [items, places]);

  // The set the grid shows; in the mode "view" it follows every move of the map.
  const viewKey = mode === "view" ? moves : 0;
  useEffect(() => {
    if (mode === "unplaced") {
      onPaths(new Set(unplaced));
      return;
    }
    const map = mapRef.current;
    if (!map) return;
    const b = map.getBounds();
    onPaths(pathsInView(places, { west: b.getWest(), south: b.getSouth(), east: b.getEast(), north: b.getNorth() }));
  }, [mode, unplaced, places, viewKey, onPaths]);

  return (
    <div className="pm">
      <div ref={box} className="pm-map" />
      {offline ? <div className="pm-offline">{t("places.mapOffline")}</div> : null}
      {hovering ? <div className="pm-drop" /> : null}
      <div className="pm-modes">
        <button type="button" className={mode === "view" ? "pm-mode on" : "pm-mode"} onClick={() => setMode("view")}>
          {t("places.inView")}
        </button>
        <button type="button" className={mode === "unplaced" ? "pm-mode on" : "pm-mode"} onClick={() => setMode("unplaced")}>
          {t("places.unplaced", { n: unplaced.length })}
        </button>
      </div>
      <div className="pm-hint">{t(offline ? "places.offlineHint" : places.length > 0 ? "places.dragHint" : "places.empty")}</div>
    </div>
  );
}

/** Shows the map's frames through a 2D canvas laid over its WebGL canvas. The desktop window's
 *  web view, painting without hardware acceleration, keeps showing an early frame of a WebGL
 *  canvas: later frames (new points, a removed point) reach the screen only by chance, and
 *  neither a repaint, another frame nor a preserved drawing buffer brings them. A 2D canvas is
 *  painted like any other element, so each finished frame is copied into one, right after it was
 *  drawn (while the drawing buffer still holds it). The WebGL canvas stays in place, invisible,
 *  for the map's input and sizing. */
function showFramesThroughCanvas2d(map: MlMap): void {
  const gl = map.getCanvas();
  const shown = document.createElement("canvas");
  shown.className = "pm-frame";
  shown.setAttribute("aria-hidden", "true");
  Object.assign(shown.style, { position: "absolute", left: "0", top: "0", pointerEvents: "none" });
  const ctx = shown.getContext("2d");
  if (!ctx) return;
  gl.after(shown);
  gl.style.opacity = "0";
  map.on("render", () => {
    if (shown.width !== gl.width || shown.height !== gl.height) {
      shown.width = gl.width;
      shown.height = gl.height;
    }
    if (shown.style.width !== gl.style.width) shown.style.width = gl.style.width;
    if (shown.style.height !== gl.style.height) shown.style.height = gl.style.height;
    ctx.clearRect(0, 0, shown.width, shown.height);
    ctx.drawImage(gl, 0, 0);
  });
}
