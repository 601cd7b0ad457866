#!/usr/bin/python3
"""The places map in the real window, run inside Xvfb (it starts its own private D-Bus session):
    places_e2e.py <tolvane> <fixture models folder>

A tile server on 127.0.0.1 (a dark style of one-colour raster tiles and empty glyph ranges) is
handed to the program at run time (TOLVANE_MAP_SERVER). A library of four photos, three with
EXIF GPS, is indexed by the program itself; after a restart the Places map is opened with real
X input. Screenshots of the screen must show the tiles (not the offline overlay) and the three
points without any move of the map; a card dropped on the map must get a drawn point, and
"Remove location" in its popup must take that point away again, each seen by comparing
screenshots before and after, with no pan in between.

Where the controls are comes from the page probe (TOLVANE_PAGE_PROBE=1). Every wait is on a
condition with a generous limit; nothing waits for a fixed time.
"""
import http.server
import json
import os
import re
import struct
import subprocess
import sys
import threading
import zlib

import window_e2e as w
from window_e2e import Stop, api, check, click, find, start, wait_until, xdo

TOLVANE, MODELS = sys.argv[1:3]
w.begin("places", TOLVANE, 60)
env, media = w.env, w.media


# --- the tile server ---------------------------------------------------------------------------
TILE = (60, 40, 90)


def solid_png(size, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = (b"\0" + bytes(rgb) * size) * size
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


TILE_PNG = solid_png(256, TILE)
tile_requests = []


class Tiles(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/styles/dark":
            body, kind = json.dumps({
                "version": 8, "name": "dark", "glyphs": origin + "/fonts/{fontstack}/{range}.pbf",
                "sources": {"base": {"type": "raster", "tiles": [origin + "/tiles/{z}/{x}/{y}.png"], "tileSize": 256}},
                "layers": [{"id": "base", "type": "raster", "source": "base"}]}).encode(), "application/json"
        elif re.fullmatch(r"/tiles/\d+/\d+/\d+\.png", path):
            tile_requests.append(path)
            body, kind = TILE_PNG, "image/png"
        elif path.startswith("/fonts/"):
            body, kind = b"", "application/x-protobuf"  # no glyphs: the cluster counts go undrawn
        else:
            self.send_response(404)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


tile_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Tiles)
origin = "http://127.0.0.1:%d" % tile_server.server_address[1]
threading.Thread(target=tile_server.serve_forever, daemon=True).start()
env["TOLVANE_MAP_SERVER"] = origin

# --- the library -------------------------------------------------------------------------------
# Three photos far apart (Paris, Tokyo, Sydney) and one without a position. Their colours are
# neither the tiles' nor the points'.
PHOTOS = {"paris": ("48/1 51/1 24/1", "N", "2/1 21/1 8/1", "E"),
          "tokyo": ("35/1 40/1 34/1", "N", "139/1 39/1 1/1", "E"),
          "sydney": ("33/1 52/1 7/1", "S", "151/1 12/1 33/1", "E"),
          "nowhere": None}


def make_library():
    os.makedirs(media)
    for i, (name, gps) in enumerate(PHOTOS.items()):
        path = os.path.join(media, name + ".jpg")
        grey = "%02x" % (0x50 + 0x20 * i)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x%s%s%s:s=320x240" % (grey, grey, grey),
                        "-frames:v", "1", path], check=True)
        if gps:
            lat, lat_ref, lon, lon_ref = gps
            subprocess.run(["exiv2", "-M", "set Exif.GPSInfo.GPSLatitudeRef " + lat_ref,
                            "-M", "set Exif.GPSInfo.GPSLatitude " + lat, "-M", "set Exif.GPSInfo.GPSLongitudeRef " + lon_ref,
                            "-M", "set Exif.GPSInfo.GPSLongitude " + lon, path], check=True)
    w.install_model(MODELS)


# --- reading the screen ------------------------------------------------------------------------
def screenshot():
    """(width, height, RGB bytes) of the whole screen, without the pointer (it may rest on a point)."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-i", os.environ["DISPLAY"], "-frames:v", "1",
                          "-f", "image2pipe", "-vcodec", "ppm", "-"], capture_output=True, check=True).stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", out)
    return int(m.group(1)), int(m.group(2)), out[m.end():]


def is_tile(px, i):
    return abs(px[i] - TILE[0]) < 6 and abs(px[i + 1] - TILE[1]) < 6 and abs(px[i + 2] - TILE[2]) < 6


def point_kind(px, i):
    r, g, b = px[i], px[i + 1], px[i + 2]
    if r > 220 and 120 < g < 190 and b < 80:
        return "orange"
    if r < 90 and 110 < g < 190 and b > 200:
        return "blue"
    return ""


def read_map(shot):
    """The tiles' box on the screen, their share of it and the points drawn on them: blobs of a
    point colour of a point's size whose surroundings are tiles (so that no control counts)."""
    w, h, px = shot
    xs, ys = [], []
    for y in range(0, h, 8):
        for x in range(0, w, 8):
            if is_tile(px, (y * w + x) * 3):
                xs.append(x)
                ys.append(y)
    if len(xs) < 200:
        return {"box": None, "tiles": 0.0, "points": []}
    l, t, r, b = min(xs), min(ys), max(xs), max(ys)
    tiles = len(xs) / (((r - l) // 8 + 1) * ((b - t) // 8 + 1))
    kinds = {}
    for y in range(t, b + 1):
        row = y * w
        for x in range(l, r + 1):
            k = point_kind(px, (row + x) * 3)
            if k:
                kinds[(x, y)] = k
    seen, points = set(), []
    for start_at, k in kinds.items():
        if start_at in seen:
            continue
        stack, blob = [start_at], []
        seen.add(start_at)
        while stack:
            x, y = stack.pop()
            blob.append((x, y))
            for q in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                if q not in seen and kinds.get(q) == k:
                    seen.add(q)
                    stack.append(q)
        bx = [p[0] for p in blob]
        by = [p[1] for p in blob]
        bl, bt, br, bb = min(bx), min(by), max(bx), max(by)
        if len(blob) < 60 or br - bl > 60 or bb - bt > 60:
            continue
        ring = [(bl - 5, (bt + bb) // 2), (br + 5, (bt + bb) // 2), ((bl + br) // 2, bt - 5), ((bl + br) // 2, bb + 5)]
        if all(0 <= x < w and 0 <= y < h and is_tile(px, (y * w + x) * 3) for x, y in ring):
            points.append({"kind": k, "x": (bl + br) / 2, "y": (bt + bb) / 2, "area": len(blob)})
    return {"box": (l, t, r, b), "tiles": tiles, "points": sorted(points, key=lambda p: (p["x"], p["y"]))}


def shown(want_blue, want_orange):
    """A reading of the map once it shows that many points of each kind, else None."""
    m = read_map(screenshot())
    last_map.clear()
    last_map.update(m)
    count = lambda k: sum(1 for p in m["points"] if p["kind"] == k)
    return m if m["tiles"] > 0.5 and count("blue") == want_blue and count("orange") == want_orange else None


last_map = {}


def same_spots(a, b):
    return len(a) == len(b) and all(p["kind"] == q["kind"] and abs(p["x"] - q["x"]) <= 3 and abs(p["y"] - q["y"]) <= 3
                                    for p, q in zip(a, b))


def flow():
    make_library()
    first = start("first")
    w.index_library("the library is indexed")
    wait_until("the three photos with GPS are located", lambda: len(api("GET", "/v1/places").get("places", [])) == 3)
    check("the first start ends cleanly", first.stop() == 0)

    # A fresh start opens the map for the first time with the places already known.
    prog = start("second")
    click(prog, re.compile(r"Places( \d+)?"), role="button")
    try:
        opened = wait_until("the map shows its tiles and three points without a move", lambda: shown(3, 0))
    except Stop:
        print("map: %s" % json.dumps(last_map))
        raise
    check("the tiles come from the tile server over http (%d asked for)" % len(tile_requests), len(tile_requests) > 0)
    check("the map shows tiles and the three points on first opening", True)
    box = opened["box"]

    # A card dropped on the map: its point is drawn where it fell.
    click(prog, "No location · 1", role="button")
    card = wait_until("the card without a place is shown", lambda: find(prog, re.compile(r"nowhere\b.*"), role="button"))
    before = read_map(screenshot())
    check("the mode switch leaves the map as it was", same_spots(before["points"], opened["points"]),
          json.dumps(before["points"]))
    spot = None
    for fx, fy in ((0.3, 0.5), (0.7, 0.5), (0.5, 0.35), (0.5, 0.65)):
        x, y = int(box[0] + fx * (box[2] - box[0])), int(box[1] + fy * (box[3] - box[1]))
        if all(abs(p["x"] - x) > 40 or abs(p["y"] - y) > 40 for p in before["points"]):
            spot = (x, y)
            break
    if not check("the map has room for a drop away from the points", spot is not None, json.dumps(before)):
        raise Stop("no drop spot")
    xdo("mousemove", str(card["x"]), str(card["y"]), "mousedown", "1")
    cx, cy = card["x"], card["y"]
    for i in range(1, 13):
        xdo("mousemove", str(int(cx + (spot[0] - cx) * i / 12)), str(int(cy + (spot[1] - cy) * i / 12)))
    xdo("mouseup", "1")
    try:
        dropped = wait_until("the dropped card's point is drawn", lambda: shown(3, 1))
    except Stop:
        print("map: %s" % json.dumps(last_map))
        print("places: %s" % json.dumps(api("GET", "/v1/places"))[:600])
        raise
    new = [p for p in dropped["points"] if p["kind"] == "orange"][0]
    check("the dropped card's point is drawn where it fell (%s, dropped at %s)" % ((new["x"], new["y"]), spot),
          abs(new["x"] - spot[0]) <= 8 and abs(new["y"] - spot[1]) <= 8)
    check("the other points stay in place",
          same_spots([p for p in dropped["points"] if p["kind"] == "blue"], opened["points"]))
    placed = {p["path"]: p for p in api("GET", "/v1/places")["places"]}
    check("the dropped card's place is saved", os.path.join(media, "nowhere.jpg") in placed, json.dumps(placed)[:300])

    # "Remove location" in the point's popup takes the point off the map.
    xdo("mousemove", str(int(new["x"])), str(int(new["y"])), "click", "1")
    click(prog, "Remove location", role="button")
    try:
        removed = wait_until("the removed point disappears", lambda: shown(3, 0))
    except Stop:
        print("map: %s" % json.dumps(last_map))
        raise
    check("\"Remove location\" takes the point off the map", same_spots(removed["points"], opened["points"]))
    check("the removed place is gone from the list", len(api("GET", "/v1/places")["places"]) == 3)
    check("the program ends cleanly", prog.stop() == 0)


w.run(flow)
