#!/usr/bin/env python3
# The program started headless (no display) on a session bus whose Secret Service never answers
# (run under with_silent_keyring.sh): with sharing off it asks the store nothing; with sharing on
# the server listens after one call to the store, takes the code kept in lan_share.json, keeps it
# over a restart and locks a client out after eight wrong codes.
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

from share_client import free_port, login

exe = sys.argv[1]
calls_log = os.environ["TOLVANE_SILENT_KEYRING"]
work = tempfile.mkdtemp()
env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                  ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
    env[name] = os.path.join(work, sub)
    os.makedirs(env[name], exist_ok=True)
app_data = os.path.join(env["XDG_DATA_HOME"], "com.tolvane.app")
logs = os.path.join(env["XDG_STATE_HOME"], "com.tolvane.app", "logs")
share_file = os.path.join(app_data, "lan_share.json")
failures = 0
started = []


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  " + str(detail)), flush=True)
    failures += 0 if ok else 1


def logged():
    out = ""
    if os.path.isdir(logs):
        for f in sorted(os.listdir(logs)):
            with open(os.path.join(logs, f), errors="replace") as h:
                out += h.read()
    return out


def wait_until(seconds, ready):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if ready():
            return True
        time.sleep(0.1)
    return False


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def start():
    p = subprocess.Popen([exe, "--headless"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(p)
    api_json = os.path.join(app_data, "api.json")
    if not wait_until(120, lambda: os.path.exists(api_json)):
        p.kill()
        sys.exit("no api.json; log:\n" + logged())
    return p


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def swallowed():
    with open(calls_log) as h:
        return h.read()


try:
    # Sharing off (a first start): the store is never asked.
    p = start()
    check("sharing off is logged", wait_until(30, lambda: "share: sharing is off" in logged()), logged())
    time.sleep(1)
    stop(p)
    check("no store call with sharing off", swallowed() == "", swallowed())

    # Sharing left on: the server comes up although the store never answers.
    port = free_port()
    with open(share_file, "w") as h:
        json.dump({"enabled": True, "port": port}, h)
    p = start()
    # The silent store holds the start up for one call's time limit: it is asked once, and from
    # then on the code, the secret and the file's rewrite pass it by. (Counted, not timed: on a
    # loaded machine the start itself may take long.)
    check("the server listens", wait_until(120, lambda: listening(port)), logged())
    check("the store was asked once", len(swallowed().splitlines()) == 1, swallowed())
    # The log is written by a background thread: give it a moment.
    check("listening is logged",
          wait_until(10, lambda: ("share: listening on 0.0.0.0:%d" % port) in logged()), logged())
    check("one warning tells where the code is",
          logged().count("share: the access code and secret are kept in " + share_file) == 1, logged())
    with open(share_file) as h:
        kept = json.load(h)
    code = kept.get("code", "")
    check("code and secret in the file", len(code) == 6 and len(kept.get("secret", "")) == 64, kept)
    check("the file is owner-only", stat.S_IMODE(os.stat(share_file).st_mode) == 0o600,
          oct(os.stat(share_file).st_mode))
    check("the code logs in", login(port, code) == 200)
    wrong = "x" + code
    answers = [login(port, wrong) for _ in range(9)]
    check("eight wrong codes, then locked out", answers == [401] * 8 + [429], answers)
    stop(p)

    # The next start serves the same code.
    p = start()
    check("listens again", wait_until(120, lambda: listening(port)), logged())
    check("the store was asked once more", len(swallowed().splitlines()) == 2, swallowed())
    with open(share_file) as h:
        check("the code is stable over a restart", json.load(h).get("code") == code)
    check("the same code logs in", login(port, code) == 200)
    stop(p)
finally:
    for p in started:
        if p.poll() is None:
            p.kill()
            p.wait()
    subprocess.run(["rm", "-rf", work])

print("%d failure(s)" % failures)
sys.exit(1 if failures else 0)
