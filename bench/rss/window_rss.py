#!/usr/bin/python3
"""Resident memory of the real window on a generated library, run on demand inside Xvfb
(make window-rss; it starts its own private D-Bus session):
    window_rss.py <build folder> [searches, default 100] [--headless]

The library is the main-road benchmark's (TOLVANE_MAIN_BENCH_FRAMES frames, default 100000,
generated under <build>/bench-data on first use with its ViT-B/16-sized model); that benchmark's
memory probe runs on it first. Then a copy of the library becomes the window's own (its files
listed in the saved session, as after an import; the image-text model and the text model padded
to the catalogue's sizes, as the program requires) and the program starts with its page. Every
search is typed into the page's search box with real X input (Ctrl K, the words, Escape), as a
user would: the page runs its searches (semantic and text) and shows the cards. The figures: the program's resident memory
split into anonymous, file-backed and shared (from /proc/PID/status and smaps_rollup) and the
page process's, once the start-up commands are done and after the searches. The baseline is the
memory probe run on the window's own files after the window has ended; the goal is vectors +
models + 250 MB with the models' share as the probe measures it on those files (image and text
vectors, the text vectors of every caption).

With --headless (make headless-rss) the program starts without its window, HEADLESS_ROUNDS times
(default 3) on the same copy, and the searches go to its local API (POST /v1/search, a new query
each): the first one is sent as soon as the API answers. The figures of each start: how long the
first search took (from the start and from its request) against the bare work (loading both
models, as the memory probe times it, and reading both vector files), the later searches' median,
and the resident memory and its peak (VmHWM) after the searches.
"""
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import window_e2e as w  # noqa: E402
from window_e2e import Stop, check, key, wait_until, xdo  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
HEADLESS = "--headless" in sys.argv[2:]
ARGS = [a for a in sys.argv[2:] if a != "--headless"]
SEARCHES = int(ARGS[0]) if ARGS else 100
ROUNDS = int(os.environ.get("HEADLESS_ROUNDS", "3"))
# WINDOW_RSS_FIRST_START=1: the copy has no text vectors, so the program's first start embeds
# every caption (the text-vector pass) while the searches run.
FIRST_START = os.environ.get("WINDOW_RSS_FIRST_START") == "1"
FRAMES = int(os.environ.get("TOLVANE_MAIN_BENCH_FRAMES", "100000"))
WIDTH = 768
w.begin("window_rss", os.path.join(BUILD, "tolvane"), 180)
env, app = w.env, w.app
# The page probe logs the controls' places every time they change: left out of a memory figure.
env.pop("TOLVANE_PAGE_PROBE", None)
LIBRARY = os.path.join(BUILD, "bench-data", "library-%d" % FRAMES)
MODEL = os.path.join(BUILD, "bench-data", "vit-b16")
TEXT_MODEL = os.path.join(BUILD, "bench-data", "e5-small")
# The catalogue's sizes of the text model's files.
TEXT_MODEL_SIZES = {"model.onnx": 118308185, "tokenizer.json": 17082730}
TEXT_WIDTH = 384
WORDS = ["waves", "rocky", "shore", "dusk", "harbour", "boat", "street", "market", "children", "playing", "mountain",
         "snow", "dog", "running", "beach"]


def out(line):
    print("window rss: " + line, flush=True)


# --- /proc ------------------------------------------------------------------------------------
def fields(path):
    """name -> kB of a /proc file of "Name:   123 kB" lines."""
    got = {}
    try:
        with open(path) as f:
            for line in f:
                m = re.match(r"(\w+):\s+(\d+) kB", line)
                if m:
                    got[m.group(1)] = int(m.group(2))
    except OSError:
        pass
    return got


def mb(kb):
    return kb / 1024.0


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            parts = f.read().rsplit(")", 1)[1].split()
        return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def descendants(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid:
            kids.append(int(entry))
    return kids + [d for k in kids for d in descendants(k)]


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def helpers(pid):
    """The page process and the network process below the program, by name."""
    found = {}
    for d in descendants(pid):
        c = comm(d)
        if c.startswith("WebKitWebProces"):
            found["page process"] = d
        elif c.startswith("WebKitNetworkPr"):
            found["network process"] = d
    return found


def memory(prog, when):
    """The program's and its helpers' resident memory now, printed and returned in MB."""
    pid = prog.proc.pid
    st = fields("/proc/%d/status" % pid)
    roll = fields("/proc/%d/smaps_rollup" % pid)
    got = {"rss": mb(st.get("VmRSS", 0)), "anon": mb(st.get("RssAnon", 0)), "file": mb(st.get("RssFile", 0)),
           "shmem": mb(st.get("RssShmem", 0))}
    out("program %s: %.0f MB resident: %.0f MB anonymous, %.0f MB file-backed, %.0f MB shared; smaps_rollup "
        "Pss %.0f MB, Private_Dirty %.0f MB, Private_Clean %.0f MB, Shared_Clean %.0f MB, Swap %.0f MB; "
        "%d threads" % (when, got["rss"], got["anon"], got["file"], got["shmem"], mb(roll.get("Pss", 0)),
                        mb(roll.get("Private_Dirty", 0)), mb(roll.get("Private_Clean", 0)),
                        mb(roll.get("Shared_Clean", 0)), mb(roll.get("Swap", 0)), len(os.listdir("/proc/%d/task" % pid))))
    for name, hp in sorted(helpers(pid).items()):
        hs = fields("/proc/%d/status" % hp)
        got[name] = mb(hs.get("VmRSS", 0))
        out("%s %s: %.0f MB resident: %.0f MB anonymous, %.0f MB file-backed, %.0f MB shared" % (
            name, when, got[name], mb(hs.get("RssAnon", 0)), mb(hs.get("RssFile", 0)), mb(hs.get("RssShmem", 0))))
    return got


def quiet(prog, at_least=1.0, limit=60):
    """Waits at least `at_least` s, then until the program and its page process use under 5 %
    of a core over half a second (a search's work and the cards' drawing are done)."""
    time.sleep(at_least)
    end = time.monotonic() + limit
    pids = [prog.proc.pid] + list(helpers(prog.proc.pid).values())
    while time.monotonic() < end:
        before = [cpu_seconds(p) for p in pids]
        time.sleep(0.5)
        if all(cpu_seconds(p) - b < 0.025 for p, b in zip(pids, before)):
            return True
    return False


def heap_check(prog):
    """Where the anonymous memory is: the allocator's statistics (printed by the program into its
    log) and what a forced hand-back of its free memory would return, through gdb when it is
    installed."""
    if not shutil.which("gdb"):
        return
    before = fields("/proc/%d/status" % prog.proc.pid).get("RssAnon", 0)
    mark = len(prog.text())
    subprocess.run(["gdb", "-batch", "-p", str(prog.proc.pid), "-ex", "call (void)malloc_stats()",
                    "-ex", "call (int)malloc_trim(0)"], capture_output=True, timeout=120)
    time.sleep(1)
    after = fields("/proc/%d/status" % prog.proc.pid).get("RssAnon", 0)
    stats = prog.text()[mark:]
    total = re.findall(r"Total \(incl. mmap\):\s*system bytes\s*=\s*(\d+)\s*in use bytes\s*=\s*(\d+)", stats)
    arenas = len(re.findall(r"^Arena \d+:", stats, re.M))
    if total:
        system, used = (int(x) / 1048576.0 for x in total[-1])
        out("program heap: %d arenas, %.0f MB taken from the system, %.0f MB in use" % (arenas, system, used))
    out("program anonymous memory before a forced malloc_trim %.0f MB, after %.0f MB (%.0f MB free heap kept)" % (
        mb(before), mb(after), mb(before - after)))


# --- the library --------------------------------------------------------------------------------
def main_road_probe():
    """Makes the library if needed and runs the main-road benchmark's memory probe on it (its
    model files as generated)."""
    bench = os.path.join(BUILD, "bench", "tolvane_bench")
    r = subprocess.run([bench, "--benchmark_filter=MainRoad_IdleRss"], capture_output=True, text=True,
                       env=dict(os.environ, TOLVANE_MAIN_BENCH_FRAMES=str(FRAMES)))
    for l in r.stdout.splitlines():
        if l.startswith("main road"):
            print(l, flush=True)
    if r.returncode != 0 or "RSS after 100 searches" not in r.stdout:
        check("the memory probe ran on the library", False, r.stderr[-2000:])
        raise Stop("probe")


def probe_on(data):
    """The memory probe on the application folder `data` (the window's own files: its library
    and its model at the catalogue's sizes), run after the window has ended. Returns the model's
    share, the resident memory after the start-up commands and after the searches, in MB, and
    how long loading the two models took, in ms."""
    root = os.path.join(w.work, "probe-root")
    os.makedirs(root, exist_ok=True)
    os.symlink(data, os.path.join(root, "data"))
    r = subprocess.run([os.path.join(BUILD, "bench", "tolvane_bench_rss"), root, str(SEARCHES)],
                       capture_output=True, text=True)
    nums = r.stdout.split()
    if r.returncode != 0 or len(nums) < 7:
        check("the memory probe ran on the window's files", False, r.stderr[-2000:])
        raise Stop("probe")
    start, model, idle, searched, anon, file, shmem = (float(x) for x in nums[:7])
    out("probe on the window's files: before the model %.0f MB, the model adds %.0f MB; after the start-up "
        "commands %.0f MB; after %d searches %.0f MB: %.0f MB anonymous, %.0f MB file-backed, %.0f MB shared" % (
            start, model - start, idle, SEARCHES, searched, anon, file, shmem))
    for l in r.stderr.splitlines():
        if "heap" in l:
            out("probe " + l.split(":", 1)[1].strip())
    loads = re.search(r"image-text model took (\d+) ms, the text model (\d+) ms", r.stderr)
    return model - start, idle, searched, sum(int(x) for x in loads.groups()) if loads else 0


def install_library():
    """A copy of the generated library as the window's own, its model the generated one at the
    catalogue's sizes, its files listed in the saved session."""
    os.makedirs(app, exist_ok=True)
    for part in ("data", "local"):
        src = os.path.join(LIBRARY, part)
        if not os.path.isdir(src):
            continue
        for name in os.listdir(src):
            if name in ("models", "api.json"):
                continue
            s, d = os.path.join(src, name), os.path.join(app, name)
            (shutil.copytree if os.path.isdir(s) else shutil.copy2)(s, d)
    shutil.copytree(MODEL, os.path.join(app, "models", "siglip-b16"))
    for name, size in w.SIGLIP_SIZES.items():
        w.pad_model_file(os.path.join(app, "models", "siglip-b16", name), size)
    shutil.copytree(TEXT_MODEL, os.path.join(app, "models", "text-e5-small"))
    for name, size in TEXT_MODEL_SIZES.items():
        w.pad_model_file(os.path.join(app, "models", "text-e5-small", name), size)
    with open(os.path.join(app, "settings.json"), "w") as f:
        json.dump({"onboarded": True, "model_id": "siglip-b16", "language": "en"}, f)
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(app, "index", "index.sqlite"), uri=True)
    (table,) = db.execute("SELECT id FROM _catalog WHERE name = 'library'").fetchone()
    rows = db.execute('SELECT path, MIN(video_id), MIN(name), MAX(dur) FROM "d%d" GROUP BY path' % table).fetchall()
    textvec = db.execute("SELECT id FROM _catalog WHERE name = 'textvec'").fetchone()
    text_vectors = db.execute('SELECT COUNT(*) FROM "d%d"' % textvec[0]).fetchone()[0] if textvec else 0
    db.close()
    if FIRST_START and textvec:
        db = sqlite3.connect(os.path.join(app, "index", "index.sqlite"))
        for kind in ("d", "v", "g"):
            db.execute('DROP TABLE IF EXISTS "%s%d"' % (kind, textvec[0]))
        db.execute("DELETE FROM _catalog WHERE id = ?", textvec)
        db.commit()
        db.close()
        for name in os.listdir(os.path.join(app, "index")):
            if name.startswith("v%d_" % textvec[0]):
                os.remove(os.path.join(app, "index", name))
    items = [{"id": vid, "path": path, "name": name, "kind": "clip", "dur": dur, "w": 1280, "h": 720,
              "size": "24.0 MB", "format": "MP4", "ratio": 1280 / 720, "thumb": ""} for path, vid, name, dur in rows]
    sources = sorted({os.path.dirname(os.path.dirname(p)) for p, _, _, _ in rows})
    with open(os.path.join(app, "session.json"), "w") as f:
        json.dump({"sources": sources, "items": items}, f)
    return len(items), text_vectors


# --- the run ------------------------------------------------------------------------------------
def flow():
    main_road_probe()
    files, text_vectors = install_library()
    vectors = (FRAMES * WIDTH + text_vectors * TEXT_WIDTH) * 4 / 1e6
    out("library of %d frames in %d files with %d text vectors, %.0f MB of vectors%s" % (
        FRAMES, files, text_vectors, vectors, "; the text vectors are made at the first start" if FIRST_START else ""))
    prog = w.Program("window")
    wait_until("the page is ready", lambda: prog.logged("page ready: Tolvane backend ready"), limit=180)
    # The keyboard goes to the window once it has the focus (no window manager runs here).
    xdo("mousemove", "640", "400")
    wins = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(prog.proc.pid)],
                          capture_output=True, text=True).stdout.split()
    if wins:
        subprocess.run(["xdotool", "windowfocus", "--sync", wins[-1]], timeout=30)
    quiet(prog, 3.0, 180)
    started = memory(prog, "after the start-up commands")
    t0 = time.monotonic()
    slow = 0
    for i in range(SEARCHES):
        q = "%s %s at clip%d" % (WORDS[i % 15], WORDS[(i // 15 + i) % 15], i)
        key("ctrl+k")
        xdo("type", "--delay", "12", q)
        slow += not quiet(prog, 0.6, 60)
        key("Escape")
        if prog.proc.poll() is not None:
            check("the program runs through the searches", False, "it ended after %d searches" % i)
            raise Stop("ended")
        if (i + 1) % 25 == 0 and i + 1 < SEARCHES:
            memory(prog, "after %d searches" % (i + 1))
    took = time.monotonic() - t0
    # Idle after the last search: the hand-back of freed memory the searches asked for lands.
    quiet(prog, 3.0, 60)
    done = memory(prog, "after %d searches" % SEARCHES)
    heap_check(prog)
    if FIRST_START:
        embedded = re.findall(r"textvec: embedded \d+ texts in [\d.]+s", prog.text())
        out("the text-vector pass: %s" % (embedded[-1] if embedded else "not finished"))
    failed = len(re.findall(r"search.*(failed|error)", prog.text(), re.I))
    out("%d searches typed in %.0f s (%d did not go quiet within 60 s); %d search failures in the log" % (
        SEARCHES, took, slow, failed))
    # A search through the local API the window serves: the library answers with hits.
    hits = w.api("POST", "/v1/search", {"query": "waves on a rocky shore", "limit": 10}).get("results") or []
    check("a search on the window's library finds frames", len(hits) > 0)
    check("the page process runs", "page process" in done)
    prog.stop()
    # The model's share as the probe measures it on the same files: padded to the catalogue's
    # sizes, they hold more than the generated ones alone.
    model_mb, probe_idle, probe_searched, _ = probe_on(app)
    goal = vectors + model_mb + 250
    target = "<= vectors + models + 250 MB = %.0f MB" % goal
    for what, value, base in (("after the start-up commands", started["rss"], probe_idle),
                              ("after %d searches" % SEARCHES, done["rss"], probe_searched)):
        out("program RSS %-28s %7.0f MB | baseline probe, same files %7.0f MB | target %s  %s" % (
            what, value, base, target, "ok" if value <= goal else "MISSED"))
    out("page process RSS after %d searches %.0f MB (after the start-up commands %.0f MB)" % (
        SEARCHES, done.get("page process", 0), started.get("page process", 0)))



def read_seconds(path):
    """Seconds to read a file through to its end."""
    t0 = time.monotonic()
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass
    return time.monotonic() - t0


def headless_flow():
    main_road_probe()
    files, text_vectors = install_library()
    vectors = (FRAMES * WIDTH + text_vectors * TEXT_WIDTH) * 4 / 1e6
    out("library of %d frames in %d files with %d text vectors, %.0f MB of vectors" % (FRAMES, files, text_vectors,
                                                                                       vectors))
    api_file = os.path.join(app, "api.json")
    rounds = []
    for rnd in range(ROUNDS):
        if os.path.exists(api_file):
            os.remove(api_file)
        log = os.path.join(w.work, "headless-%d.log" % rnd)
        t0 = time.monotonic()
        proc = subprocess.Popen([w.TOLVANE, "--headless"], env=env, stdout=open(log, "w"), stderr=subprocess.STDOUT)
        w.running.append(proc)
        prog = type("Headless", (), {"proc": proc})()
        wait_until("the local API is up", lambda: os.path.exists(api_file) and os.path.getsize(api_file) > 0, limit=180)
        api_up = time.monotonic()
        times = []
        for i in range(SEARCHES):
            q = "%s %s at clip%d round %d" % (WORDS[i % 15], WORDS[(i // 15 + i) % 15], i, rnd)
            asked = time.monotonic()
            hits = w.api("POST", "/v1/search", {"query": q, "limit": 10}).get("results") or []
            times.append(time.monotonic() - asked)
            if i == 0:
                check("the first search after start finds frames", len(hits) > 0)
                first_from_start = time.monotonic() - t0
        quiet(prog, 3.0, 60)
        done = memory(prog, "after %d searches" % SEARCHES)
        peak = mb(fields("/proc/%d/status" % proc.pid).get("VmHWM", 0))
        later = sorted(times[1:])
        rounds.append((api_up - t0, first_from_start, times[0], later[len(later) // 2] if later else 0, done["rss"], peak))
        out("start %d: local API up after %.1f s; first search answered %.1f s after the start (%.1f s after its "
            "request); later searches median %.0f ms; after %d searches %.0f MB resident, peak %.0f MB" % (
                rnd + 1, api_up - t0, first_from_start, times[0], rounds[-1][3] * 1000, SEARCHES, done["rss"], peak))
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(120)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    # The bare work: both models loaded, as the probe times it on the same files, and both
    # vector files read (they are in the page cache, as for the program's later starts).
    _, _, _, load_ms = probe_on(app)
    index = os.path.join(app, "index")
    files_s = sum(read_seconds(os.path.join(index, f)) for f in os.listdir(index) if f.endswith(".vec"))
    bare = load_ms / 1000.0 + files_s
    out("bare work: loading both models %.1f s, reading the vector files %.1f s: %.1f s" % (load_ms / 1000.0, files_s,
                                                                                             bare))
    for what, k in (("first search from the start", 1), ("first search from its request", 2)):
        vals = [r[k] for r in rounds]
        out("%-32s %.1f-%.1f s | baseline bare work %.1f s | target <= 2 s or the bare work" % (what, min(vals),
                                                                                              max(vals), bare))
    steady = [r[4] for r in rounds]
    peaks = [r[5] for r in rounds]
    out("after %d searches %.0f-%.0f MB resident, peak %.0f-%.0f MB (peak / resident %.2f-%.2f) | target peak <= 1.2 x" % (
        SEARCHES, min(steady), max(steady), min(peaks), max(peaks), min(p / s for p, s in zip(peaks, steady)),
        max(p / s for p, s in zip(peaks, steady))))


w.run(headless_flow if HEADLESS else flow)
