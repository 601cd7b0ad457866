import { createExpression, validateStyleMin } from "@maplibre/maplibre-gl-style-spec";
import { describe, expect, it } from "vitest";
import type { LibraryItem, PlaceEntry } from "../bridge/types";
import {
  PLACE_LAYERS, dragPaths, escapeHtml, fileNameOf, insideRect, isDragMove, mapStyleUrl, pathsInView, placesGeoJson,
  popupHtml, singleSpot, unplacedPaths,
} from "./placesLogic";

const rec = (path: string, lat: number, lon: number, manual = false, place: PlaceEntry["place"] = null): PlaceEntry => ({
  path, lat, lon, manual, place,
});
const t = (key: string) => ({ "places.unknownPlace": "Unnamed place", "places.removeLocation": "Remove location" })[key] ?? key;

describe("places map layers", () => {
  it("form a valid style on the clustered source", () => {
    const style = {
      version: 8 as const,
      glyphs: "http://127.0.0.1/fonts/{fontstack}/{range}.pbf",
      sources: { places: { type: "geojson" as const, data: placesGeoJson([]), cluster: true } },
      layers: PLACE_LAYERS as unknown as never[],
    };
    expect(validateStyleMin(style)).toEqual([]);
  });

  it("size clusters by their point count and colour hand-set points", () => {
    const paint = (id: string, prop: string) => {
      const layer = PLACE_LAYERS.find((l) => l.id === id) as unknown as { paint: Record<string, unknown> };
      const e = createExpression(layer.paint[prop]);
      if (e.result !== "success") throw new Error(JSON.stringify(e.value));
      return (props: Record<string, unknown>) =>
        e.value.evaluate({ zoom: 1 }, { type: "Point", properties: props } as never);
    };
    const radius = paint("clusters", "circle-radius");
    for (const [n, r] of [[2, 14], [9, 14], [10, 18], [12, 18], [99, 18], [100, 23], [999, 23], [1000, 29], [50000, 29]]) {
      expect(radius({ point_count: n }), `${n} points`).toBe(r);
    }
    const colour = paint("point", "circle-color");
    expect(colour({ manual: true })).toBe("#ff9f0a");
    expect(colour({ manual: false })).toBe("#2997ff");
  });

  it("gives one point per record in list order with [lon, lat]", () => {
    const g = placesGeoJson([rec("/a.jpg", 48.8, 2.3, true), rec("/b.jpg", -33.9, 151.2)]);
    expect(g.features.map((f) => [f.id, f.geometry.coordinates, f.properties])).toEqual([
      [0, [2.3, 48.8], { path: "/a.jpg", manual: true }],
      [1, [151.2, -33.9], { path: "/b.jpg", manual: false }],
    ]);
  });
});

describe("the map style", () => {
  it.each([
    ["", ""],
    ["  ", ""],
    ["https://tiles.example.org", "https://tiles.example.org/styles/dark"],
    ["https://tiles.example.org/", "https://tiles.example.org/styles/dark"],
  ])("takes the style of server %j at %j", (server, url) => expect(mapStyleUrl(server)).toBe(url));
});

describe("what the map reports to the grid", () => {
  const places = [rec("/e.jpg", 10, 179), rec("/w.jpg", 10, -179), rec("/paris.jpg", 48.85, 2.35), rec("/north.jpg", 80, 179)];
  it.each([
    ["across the date line", { west: 170, south: -20, east: 190, north: 40 }, ["/e.jpg", "/w.jpg"]],
    ["across it from the west", { west: -190, south: -20, east: -170, north: 40 }, ["/e.jpg", "/w.jpg"]],
    ["the world twice", { west: -400, south: -85, east: 400, north: 85 }, ["/e.jpg", "/w.jpg", "/paris.jpg", "/north.jpg"]],
    ["Europe", { west: -10, south: 35, east: 30, north: 60 }, ["/paris.jpg"]],
    ["edges included", { west: 2.35, south: 48.85, east: 5, north: 50 }, ["/paris.jpg"]],
    ["nothing", { west: 20, south: -10, east: 30, north: 0 }, []],
  ])("in view: %s", (_name, bounds, want) => {
    expect([...pathsInView(places, bounds)].sort()).toEqual([...want].sort());
  });

  it("lists library items without a place record, skipping items without a path", () => {
    const items = [{ path: "/a.jpg" }, { path: "/b.jpg" }, { path: "" }, { path: "/c.mp4" }] as LibraryItem[];
    expect(unplacedPaths(items, [rec("/b.jpg", 1, 1)])).toEqual(["/a.jpg", "/c.mp4"]);
  });
});

describe("popups", () => {
  it("open at one spot only when all leaves lie within 0.00001 degrees", () => {
    expect(singleSpot([[139.69, 35.68], [139.69, 35.68]])).toEqual([139.69, 35.68]);
    expect(singleSpot([[139.69, 35.68], [139.690009, 35.680009]])).toEqual([139.69, 35.68]);
    expect(singleSpot([[139.69, 35.68], [139.69002, 35.68]])).toBeNull();
    expect(singleSpot([[139.69, 35.68], [139.69, 35.68002]])).toBeNull();
    expect(singleSpot([])).toBeNull();
  });

  it("list five names, count the others and offer removal for any hand-set path", () => {
    const paths = Array.from({ length: 8 }, (_, i) => `/lib/f${i}.jpg`);
    const auto = paths.map((p) => rec(p, 1, 1, false, { city: "Lyon", region: "Auvergne-Rhône-Alpes", country: "France" }));
    const html = popupHtml(paths, auto, t);
    expect(html).toContain("Lyon, Auvergne-Rhône-Alpes, France");
    expect(html.match(/class="plp-name"/g)).toHaveLength(5);
    expect(html).toContain("f4.jpg");
    expect(html).not.toContain("f5.jpg");
    expect(html).toContain(">+3<");
    expect(html).not.toContain("Remove location");
    // The hand-set path is the eighth, not one of the names shown.
    const withPin = auto.map((r, i) => (i === 7 ? { ...r, manual: true } : r));
    expect(popupHtml(paths, withPin, t)).toContain("Remove location");
    expect(popupHtml(paths.slice(0, 2), auto, t)).not.toContain("+");
  });

  it("escape every text and name an unnamed place", () => {
    const path = `C:\\clips\\<img src=x onerror=alert(1)>&"Tom's".jpg`;
    const html = popupHtml([path], [rec(path, 1, 1, true, { city: "<b>", region: "", country: "A&B" })], t);
    expect(html).toContain("&lt;img src=x onerror=alert(1)&gt;&amp;&quot;Tom&#39;s&quot;.jpg");
    expect(html).toContain("&lt;b&gt;, A&amp;B");
    expect(html).not.toMatch(/<img|<b>/);
    expect(popupHtml(["/x.jpg"], [rec("/x.jpg", 1, 1)], t)).toContain(">Unnamed place<");
    expect(escapeHtml(`&<>"'`)).toBe("&amp;&lt;&gt;&quot;&#39;");
  });

  it.each([
    ["/lib/a/b.jpg", "b.jpg"],
    ["C:\\clips\\c.mp4", "c.mp4"],
    ["/lib/dir/", "/lib/dir/"],
    ["plain.jpg", "plain.jpg"],
  ])("names %s by %s", (path, name) => expect(fileNameOf(path)).toBe(name));
});

describe("dragging cards onto the map", () => {
  it("starts after 6 px and drops inside the box, edges included", () => {
    expect([isDragMove(5, 0), isDragMove(4, 4), isDragMove(6, 0), isDragMove(0, -6), isDragMove(4.3, 4.3)]).toEqual([
      false, false, true, true, true,
    ]);
    const r = { left: 10, top: 20, right: 110, bottom: 220 };
    expect([insideRect(r, 10, 20), insideRect(r, 110, 220), insideRect(r, 9.5, 50), insideRect(r, 50, 220.5)]).toEqual([
      true, true, false, false,
    ]);
  });

  it("drags the whole selection only when the pressed card is in it", () => {
    const sel = [{ id: "a", path: "/a.jpg" }, { id: "b", path: "/b.jpg" }, { id: "n" }];
    expect(dragPaths({ id: "a", path: "/a.jpg" }, sel)).toEqual(["/a.jpg", "/b.jpg"]);
    expect(dragPaths({ id: "c", path: "/c.jpg" }, sel)).toEqual(["/c.jpg"]);
    expect(dragPaths({ id: "n" }, [])).toEqual([]);
  });
});
