#!/usr/bin/python3
"""The cut editor in the real window, run inside Xvfb (it starts its own private D-Bus session):
    editor_e2e.py <tolvane> <screen_colours> <fixture models folder>

A generated library of one-colour clips is indexed by the program itself (through the local
API) with the generated image-text model, so that each line of the script finds the clip of its
colour. The window is driven with real X input (xdotool): the script dialog is opened, a script
typed, the rough cut assembled, a scene's candidate changed, undone and redone with the keys, a
clip split on the timeline with S, undone and redone, the cut saved under a name; the project
file must appear in the projects folder with the expected clips, and after a restart the
project opens again with the same cut.

Where the controls are comes from the page probe (TOLVANE_PAGE_PROBE=1), which logs the screen
positions of the visible controls whenever they change. Every wait is on a condition (a log
line, a probe state, a file) with a generous limit; nothing waits for a fixed time.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

TOLVANE, COLOURS_TOOL, MODELS = sys.argv[1:4]
WAIT = 90  # seconds for any one condition; a loaded machine is slow, never stuck

if "EDITOR_E2E_WORK" not in os.environ:
    # The private D-Bus session starts with the temporary home already set, so that what it
    # starts on demand (the keyring) keeps its files there too.
    work = tempfile.mkdtemp(prefix="editor-e2e-")
    os.makedirs(os.path.join(work, "home"))
    inner = dict(os.environ, EDITOR_E2E_WORK=work, HOME=os.path.join(work, "home"))
    code = subprocess.run(["dbus-run-session", "--", sys.executable, *sys.argv], env=inner).returncode
    if not os.environ.get("EDITOR_E2E_KEEP"):
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(code)

work = os.environ["EDITOR_E2E_WORK"]
# The program and the save dialogs start in the temporary folder: a relative name lands there.
os.chdir(work)
env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_DATA_HOME=os.path.join(work, "data"),
           XDG_STATE_HOME=os.path.join(work, "state"), XDG_CONFIG_HOME=os.path.join(work, "config"),
           TOLVANE_BRIDGE_SELF_CHECK="1", TOLVANE_PAGE_PROBE="1")
app = os.path.join(env["XDG_DATA_HOME"], "com.tolvane.app")
media = os.path.join(work, "media")
failures = []
running = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok or not detail else ": " + detail), flush=True)
    if not ok:
        failures.append(name)
    return ok


class Stop(Exception):
    pass


def wait_until(what, fn, limit=WAIT):
    """fn's first truthy value; a check failure (and the end of the flow) when none comes."""
    end = time.monotonic() + limit
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            check(what, False, "not within %d s" % limit)
            raise Stop(what)
        time.sleep(0.2)


# --- the library ------------------------------------------------------------------------------
# One clip per colour; the model puts a clip of one colour nearest the word for it.
CLIPS = {"red": "ff0000", "green": "00ff00", "blue": "0000ff", "cyan": "00ffff"}


# The program loads a model only when each of its files has the catalogue's size: the generated
# image-text model is padded to those sizes (the padding of the model files is a hole on disk).
SIGLIP_SIZES = {"vision.onnx": 371794403, "text.onnx": 441308817, "tokenizer.json": 2398744, "config.json": 338}


def varint(n):
    out = bytearray()
    while n > 0x7F:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def pad_model_file(path, size):
    have = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(have)
        if path.endswith(".json"):
            f.write(b" " * (size - have))  # white space after the value
            return
        # One unknown length-delimited field (number 1000), which ONNX readers skip.
        tag = varint((1000 << 3) | 2)
        n = size - have - len(tag) - 1
        while len(tag) + len(varint(n)) + n > size - have:
            n -= 1
        f.write(tag + varint(n))
        f.truncate(size)


def make_library():
    os.makedirs(media)
    for name, rgb in CLIPS.items():
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=0x%s:s=320x240:r=12:d=3" % rgb, "-c:v", "libx264", "-pix_fmt", "yuv420p",
                        os.path.join(media, name + ".mp4")], check=True)
    os.makedirs(os.path.join(app, "models"), exist_ok=True)
    shutil.copytree(os.path.join(MODELS, "siglip-b16"), os.path.join(app, "models", "siglip-b16"))
    for name, size in SIGLIP_SIZES.items():
        pad_model_file(os.path.join(app, "models", "siglip-b16", name), size)
    with open(os.path.join(app, "settings.json"), "w") as f:
        json.dump({"onboarded": True, "model_id": "siglip-b16", "language": "en"}, f)


# --- the program ------------------------------------------------------------------------------
class Program:
    def __init__(self, label):
        self.log = os.path.join(work, label + ".log")
        self.proc = subprocess.Popen([TOLVANE], env=env, stdout=open(self.log, "w"), stderr=subprocess.STDOUT)
        running.append(self.proc)
        self.since = 0  # where in the log the probe states of the current page begin

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def logged(self, line):
        return line in self.text()

    def probe(self):
        """The page's latest probe state, or None."""
        # The state comes in numbered pieces ("page probe 2/3: …"); the last whole set counts.
        last, parts = None, []
        for m in re.finditer(r"page probe (\d+)/(\d+): (.*)$", self.text()[self.since:], re.M):
            i, n = int(m.group(1)), int(m.group(2))
            parts = [m.group(3)] if i == 1 else parts + [m.group(3)]
            if i == n and len(parts) == n:
                last = "".join(parts)
        try:
            return json.loads(last) if last else None
        except ValueError:
            return None

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode


def api(method, path, body=None):
    with open(os.path.join(app, "api.json")) as f:
        info = json.load(f)
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (info["port"], path), method=method,
                                 data=json.dumps(body).encode() if body is not None else None,
                                 headers={"Authorization": "Bearer " + info["token"],
                                          "Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(req, timeout=30))


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True)


def find(prog, name, role=None, within=None):
    """The probe's entry of the visible control named or titled `name` (exact; a compiled
    pattern matches), optionally of `role` and inside the labelled element `within`."""
    state = prog.probe()
    if not state or not state.get("off"):
        return None
    for e in state["els"]:
        kind, label, x, y, flags, outer, title = e
        if role and kind != role:
            continue
        if within is not None and outer != within:
            continue
        if any(t == name if isinstance(name, str) else name.fullmatch(t) for t in (label, title) if t):
            return {"role": kind, "name": label, "x": x, "y": y, "flags": flags, "within": outer}
    return None


def settled(prog, name, role=None, within=None):
    """The control once it is shown, enabled and has stayed in place for half a second (a
    dialog's list filling in moves what is below it)."""
    seen = {}

    def steady():
        c = find(prog, name, role, within)
        if not c or "d" in c["flags"]:
            seen.clear()
            return None
        now = time.monotonic()
        if seen.get("at") != (c["x"], c["y"]):
            seen.update(at=(c["x"], c["y"]), since=now)
        return c if now - seen["since"] >= 0.5 else None

    return wait_until("the control %r is shown" % (name if isinstance(name, str) else name.pattern), steady)


def click(prog, name, role=None, within=None):
    e = settled(prog, name, role, within)
    xdo("mousemove", str(e["x"]), str(e["y"]), "click", "1")
    return e


def type_into(prog, lines, what):
    """Types the lines (Return between them) into the focused field; once more, over what is
    there, when X input under load loses a key on the way."""
    want = "\n".join(lines)
    for attempt in range(2):
        if attempt:
            key("ctrl+a")
        for i, line in enumerate(lines):
            if i:
                key("Return")
            xdo("type", "--delay", "40", line)
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if (prog.probe() or {}).get("value") == want:
                return True
            time.sleep(0.2)
    check(what, False, "the field holds %r" % (prog.probe() or {}).get("value"))
    raise Stop(what)


def key(*keys):
    xdo("key", "--clearmodifiers", *keys)


def top_bar(prog):
    s = prog.probe()
    return (s or {}).get("top") or ""


def web_process_of(pid):
    """The pid of the page process (WebKitWebProcess) below the program's process, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if f.read().strip() != "WebKitWebProces":
                    continue
            q = int(entry)
            while q > 1:
                if q == pid:
                    return int(entry)
                with open("/proc/%d/status" % q) as f:
                    q = int(re.search(r"^PPid:\s+(\d+)", f.read(), re.M).group(1))
        except (OSError, AttributeError, ValueError):
            continue
    return None


def start(label):
    prog = Program(label)
    wait_until("the page of the %s start is ready" % label, lambda: prog.logged("page ready: Tolvane backend ready"))
    settle_pointer_and_focus(prog)
    return prog


def settle_pointer_and_focus(prog):
    # The probe learns where the page sits on the screen from the pointer's first move over it.
    xdo("mousemove", "400", "300")
    xdo("mousemove", "420", "320")
    wait_until("the page reports its place on the screen", lambda: (prog.probe() or {}).get("off"))
    # No window manager runs here: the keyboard goes to the window once it is given the focus.
    wins = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(prog.proc.pid)],
                          capture_output=True, text=True).stdout.split()
    if wins:
        subprocess.run(["xdotool", "windowfocus", "--sync", wins[-1]], timeout=30)


def projects():
    folder = os.path.join(app, "projects")
    out = {}
    # Only finished files: a save writes "<id>.json.tmp" first and renames it.
    for n in sorted(f for f in os.listdir(folder) if f.endswith(".json")) if os.path.isdir(folder) else []:
        try:
            with open(os.path.join(folder, n)) as f:
                out[n] = json.load(f)
        except (OSError, ValueError):
            pass
    return out


def clip_colours(project):
    """The colour names of the project's timeline clips, in order."""
    data = project.get("data", project)
    return [os.path.splitext(os.path.basename(c.get("path", "")))[0] for c in data.get("clips", [])]


SCRIPT = ["red car", "blue sea", "green forest"]
PICK = re.compile(r".+ · -?\d+%")


def flow():
    make_library()
    first = start("first")
    wait_until("the local API is up", lambda: os.path.exists(os.path.join(app, "api.json")))
    job = api("POST", "/v1/sources", {"path": media})["job_id"]
    done = wait_until("the library is indexed", lambda: (lambda j: j if j["state"] != "running" else None)(
        api("GET", "/v1/jobs/" + job)), limit=120)
    check("the library is indexed by the program (%s)" % done.get("state"), done["state"] == "done", json.dumps(done))

    # The script dialog: typed in with the keyboard, one line per scene.
    click(first, "Script", role="button")
    wait_until("the script dialog opens", lambda: find(first, "Cut from a script", role="dialog"))
    wait_until("the script's text field has the focus",
               lambda: (lambda e: e and "f" in e["flags"])(find(first, re.compile(".*"), role="textarea")))
    check("the script is typed into the dialog", type_into(first, SCRIPT, "the typed script arrives in the field"))
    click(first, "Assemble rough cut", role="button")
    wait_until("the rough cut is assembled", lambda: "3 clips" in top_bar(first))
    check("the dialog closes and the editor shows three clips", not find(first, "Cut from a script", role="dialog"))

    # Each scene's first candidate is the clip of its colour.
    chosen = {}
    for n, line in enumerate(SCRIPT, 1):
        scene = wait_until("scene %d shows its candidates" % n, lambda: (lambda s: s and s.get("els") and [
            e for e in s["els"] if e[5].endswith(line) and PICK.fullmatch(e[1])])(first.probe()))
        chosen[line] = [e[1] for e in scene if "p" in e[4]]
    colours = [c[0].split(" ")[0] if c else None for c in chosen.values()]
    check("each line finds the clip of its colour first (%s)" % colours,
          [c and c.split(".")[0] for c in colours] == ["red", "blue", "green"])

    # An edit with undo and redo: the second scene takes its second candidate.
    blue_scene = [e for e in first.probe()["els"] if e[5].endswith(SCRIPT[1]) and PICK.fullmatch(e[1])]
    other = blue_scene[1][1]
    click(first, other, within=blue_scene[1][5])
    wait_until("the second candidate is chosen", lambda: "p" in (find(first, other, within=blue_scene[1][5]) or {}).get("flags", ""))
    key("ctrl+z")
    undone = wait_until("Ctrl+Z takes the choice back",
                        lambda: "p" not in (find(first, other, within=blue_scene[1][5]) or {"flags": "p"})["flags"])
    check("Ctrl+Z undoes the edit", bool(undone))
    key("ctrl+shift+z")
    wait_until("Ctrl+Shift+Z redoes it", lambda: "p" in (find(first, other, within=blue_scene[1][5]) or {}).get("flags", ""))
    check("Ctrl+Shift+Z redoes the edit", True)

    # A key edit on the timeline: a click on the ruler above the middle of the first clip moves
    # the playhead there and gives the timeline the focus; S splits the clip at the playhead,
    # Ctrl+Z takes the split back and Ctrl+Shift+Z brings it back.
    clips = wait_until("the timeline shows the three clips",
                       lambda: (lambda c: c if len(c) == 3 else None)(
                           sorted((e for e in first.probe()["els"] if e[0] == "clip"), key=lambda e: e[2])))
    ruler = settled(first, re.compile(".*"), role="ruler")
    xdo("mousemove", str(clips[0][2]), str(ruler["y"]), "click", "1")
    wait_until("the ruler click moves the playhead into the first clip",
               lambda: 0 < float((first.probe() or {}).get("playhead") or 0) < 1.5)
    key("s")
    wait_until("S splits the first clip", lambda: "4 clips" in top_bar(first))
    key("ctrl+z")
    check("Ctrl+Z takes the split back", bool(wait_until("the split is undone", lambda: "3 clips" in top_bar(first))))
    key("ctrl+shift+z")
    check("Ctrl+Shift+Z splits again", bool(wait_until("the split is redone", lambda: "4 clips" in top_bar(first))))

    # The page process dies mid-edit (a graphics driver's crash): the page the program loads
    # again comes back on the editor with the same unsaved cut.
    web = web_process_of(first.proc.pid)
    check("the page process is found", web is not None)
    if web is not None:
        readies = first.text().count("page ready: Tolvane backend ready")
        first.since = len(first.text())
        os.kill(web, signal.SIGKILL)
        wait_until("the page loads again after its process died",
                   lambda: first.text().count("page ready: Tolvane backend ready") > readies)
        settle_pointer_and_focus(first)
        check("the reloaded page is back on the editor with the four clips", bool(wait_until(
            "the four clips are shown", lambda: "4 clips" in top_bar(first))))
        check("the reloaded scene keeps its chosen candidate", bool(wait_until(
            "the chosen candidate is shown", lambda: "p" in (find(first, other, within=blue_scene[1][5]) or {}).get("flags", ""))))

    # Save under a name: Ctrl+S asks for it.
    key("ctrl+s")
    wait_until("the project-name dialog opens", lambda: find(first, "Project name", role="dialog"))
    wait_until("the name field has the focus", lambda: (first.probe() or {}).get("value") is not None)
    key("ctrl+a")
    type_into(first, ["Colour cut"], "the name is typed")
    key("Return")
    saved = wait_until("the project file appears in the projects folder",
                       lambda: [p for p in projects().values() if p.get("name") == "Colour cut"])
    expected = ["red", "red", other.split(" ")[0].split(".")[0], "green"]
    project = saved[0]
    check("the project file holds the edited cut (%s)" % clip_colours(project), clip_colours(project) == expected)
    halves = project["data"]["clips"][:2]
    check("the split halves meet and keep the first clip's length",
          halves[0]["srcStart"] < halves[0]["srcEnd"] == halves[1]["srcStart"] < halves[1]["srcEnd"]
          and halves[1]["srcEnd"] - halves[0]["srcStart"] == 1.5, json.dumps(halves))
    scenes = project["data"].get("scenes", [])
    check("the project file keeps the script's scenes and their choices",
          [(sc.get("line"), sc.get("chosen")) for sc in scenes] == [(SCRIPT[0], 0), (SCRIPT[1], 1), (SCRIPT[2], 0)],
          json.dumps(scenes)[:400])
    check("the project file is named by its id", os.path.exists(os.path.join(app, "projects", project["id"] + ".json")))
    wait_until("the top bar shows the saved name", lambda: "Colour cut" in top_bar(first))
    wait_until("no unsaved mark after the save", lambda: not find(first, "Unsaved changes") or None)
    check("the program ends cleanly", first.stop() == 0)

    # A fresh start: the project opens from the project menu with the same cut.
    second = start("second")
    click(second, "Editor", role="button")
    click(second, "Project menu")
    click(second, "Open project…", role="menuitem")
    wait_until("the open-project dialog opens", lambda: find(second, "Open project", role="dialog"))
    click(second, re.compile("Colour cut.*"), within="Open project")
    wait_until("the reopened project shows its four clips", lambda: "Colour cut" in top_bar(second) and "4 clips" in top_bar(second))
    reopened = wait_until("the reopened scene keeps its chosen candidate",
                          lambda: "p" in (find(second, other, within=blue_scene[1][5]) or {}).get("flags", ""))
    check("the reopened project keeps the edited choice", bool(reopened))
    check("a reopened project shows as saved", not find(second, "Unsaved changes"))
    # The clips' pictures are drawn in the window (through the program's local-file server).
    # Each picture is one colour; the window's decoder may round it a little differently.
    wanted = []
    for clip in project["data"]["clips"]:
        rgb = subprocess.run(["ffmpeg", "-v", "error", "-i", clip["thumb"], "-vf", "crop=2:2", "-frames:v", "1",
                              "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout[:3]
        wanted.append(rgb.hex() + "~3")

    last = {}

    def drawn():
        out = subprocess.run([COLOURS_TOOL, *wanted], capture_output=True, text=True, env=env).stdout.split()
        last.update(zip(out[0::2], map(float, out[1::2])))
        return dict(last) if len(last) == len(set(wanted)) and min(last.values()) > 0.002 else None

    try:
        shares = wait_until("the reopened clips' pictures are drawn in the window", drawn)
    except Stop:
        print("colour shares: %s" % last)
        raise
    check("the reopened clips' pictures are drawn in the window (%s)" % shares, True)
    check("the second start ends cleanly", second.stop() == 0)


try:
    flow()
except Stop:
    pass
finally:
    for p in running:
        if p.poll() is None:
            p.kill()
            p.wait()
    if failures:
        for p in sorted(os.listdir(work)):
            if p.endswith(".log"):
                print("--- " + p)
                with open(os.path.join(work, p), errors="replace") as f:
                    print("".join(l for l in f.readlines()[-40:] if "page probe" not in l)[-6000:])
    if os.environ.get("EDITOR_E2E_KEEP"):
        print("kept " + work)
print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
