"""What the real-window flows share: a private D-Bus session and data folders in a temporary
work folder, checks and waits, the generated image-text model at the catalogue's sizes, the
program with its page probe, the local API, real X input, and the end of a run.

A flow calls begin() first (which runs the script again inside its own session), then uses the
module's names: work, env, app, media and the helpers below.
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

TOLVANE = None
WAIT = 60  # seconds for any one condition; a loaded machine is slow, never stuck
work = env = app = media = None
keep_var = None
failures = []
running = []


def begin(name, tolvane, wait):
    """Runs the script inside a private D-Bus session with a temporary home (so that what the
    session starts on demand, the keyring, keeps its files there too) and returns there with the
    program's environment set up. NAME_E2E_KEEP=1 keeps the work folder."""
    global TOLVANE, WAIT, work, env, app, media, keep_var
    var = name.upper() + "_E2E_WORK"
    keep_var = name.upper() + "_E2E_KEEP"
    if var not in os.environ:
        outer = tempfile.mkdtemp(prefix=name + "-e2e-")
        os.makedirs(os.path.join(outer, "home"))
        inner = dict(os.environ, HOME=os.path.join(outer, "home"), **{var: outer})
        code = subprocess.run(["dbus-run-session", "--", sys.executable, *sys.argv], env=inner).returncode
        if not os.environ.get(keep_var):
            shutil.rmtree(outer, ignore_errors=True)
        sys.exit(code)
    TOLVANE, WAIT = tolvane, wait
    work = os.environ[var]
    # The program and its save dialogs start in the work folder: a relative name lands there.
    os.chdir(work)
    env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_STATE_HOME=os.path.join(work, "state"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               TOLVANE_BRIDGE_SELF_CHECK="1", TOLVANE_PAGE_PROBE="1")
    app = os.path.join(env["XDG_DATA_HOME"], "com.tolvane.app")
    media = os.path.join(work, "media")


# --- checks and waits -------------------------------------------------------------------------
def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok or not detail else ": " + detail), flush=True)
    if not ok:
        failures.append(name)
    return ok


class Stop(Exception):
    pass


def wait_until(what, fn, limit=None):
    """fn's first truthy value; a check failure (and the end of the flow) when none comes."""
    limit = WAIT if limit is None else limit
    end = time.monotonic() + limit
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            check(what, False, "not within %d s" % limit)
            raise Stop(what)
        time.sleep(0.2)


# --- the image-text model -----------------------------------------------------------------------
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


def install_model(models):
    """The generated model of the fixture folder `models` as the selected one, onboarding done."""
    os.makedirs(os.path.join(app, "models"), exist_ok=True)
    shutil.copytree(os.path.join(models, "siglip-b16"), os.path.join(app, "models", "siglip-b16"))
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


def index_library(what):
    """Adds the media folder through the local API and waits for its indexing job to end."""
    wait_until("the local API is up", lambda: os.path.exists(os.path.join(app, "api.json")))
    job = api("POST", "/v1/sources", {"path": media})["job_id"]
    done = wait_until("the library is indexed", lambda: (lambda j: j if j["state"] != "running" else None)(
        api("GET", "/v1/jobs/" + job)), limit=120)
    check("%s (%s)" % (what, done.get("state")), done["state"] == "done", json.dumps(done))


# --- real X input -------------------------------------------------------------------------------
def xdo(*args):
    subprocess.run(["xdotool", *args], check=True)


def key(*keys):
    xdo("key", "--clearmodifiers", *keys)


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
    """The control once it is shown, enabled, no animation moves the page and it has stayed in
    place for half a second (a dialog's list filling in moves what is below it). On a busy machine
    the page reports late: a place seen while a card still slides in can look steady long after the
    card has moved on, so the report must also say that nothing moves."""
    seen = {}

    def steady():
        c = find(prog, name, role, within)
        if not c or "d" in c["flags"] or (prog.probe() or {}).get("moving", 0):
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


def start(label):
    prog = Program(label)
    wait_until("the page of the %s start is ready" % label, lambda: prog.logged("page ready: Tolvane backend ready"))
    settle_pointer_and_focus(prog)
    return prog


# --- the end of a run ---------------------------------------------------------------------------
def run(flow):
    """Runs the flow, ends every program it started, shows the logs' ends after a failure and
    exits with the outcome."""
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
        if os.environ.get(keep_var):
            print("kept " + work)
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)
