#!/usr/bin/python3
"""Sharing in the real window with a keyring that is locked, run inside Xvfb (it starts its own
private D-Bus session and a gnome-keyring daemon of its own):
    share_window_e2e.py <tolvane>

Sharing is on at start (lan_share.json with "enabled" and "port" only) and the keyring is
locked. Three starts on the first-run page: each logs in with the code that Settings shows,
always the same one, and none of them shows an unlock prompt. Then the user switches sharing off
and on in Settings: the keyring's prompt stays up for as long as the user takes (the panel says
it waits), and once unlocked the code moves into the keyring unchanged. Locked again, the next
start leaves sharing waiting with its kept code; "Unlock keyring" brings that code back. Locked
once more and the prompt dismissed, a new code is made, and the panel and the log say so. Last,
a model download that fails says so in the settings window's own dialog.

Where the controls are comes from the page probe (TOLVANE_PAGE_PROBE=1); the prompt is answered
with real X input.
"""
import json
import os
import re
import subprocess
import sys
import time

import window_e2e as w
from share_client import free_port, login
from window_e2e import check, find, key, wait_until, xdo

TOLVANE = sys.argv[1]
w.begin("share", TOLVANE, 60)
PASSWORD = "keyring-pw"
share_file = os.path.join(w.app, "lan_share.json")


# --- the keyring ------------------------------------------------------------------------------
def bus():
    import dbus
    return dbus.SessionBus()


def secrets_call(path, interface, method, *args):
    import dbus
    obj = bus().get_object("org.freedesktop.secrets", path)
    return getattr(dbus.Interface(obj, interface), method)(*args)


LOGIN = "/org/freedesktop/secrets/collection/login"


def start_keyring():
    run = os.path.join(w.work, "run")
    os.makedirs(run, mode=0o700, exist_ok=True)
    w.env["XDG_RUNTIME_DIR"] = run
    # The login keyring is made with the password and unlocked; the test locks it.
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                              env=w.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    daemon.stdin.write(PASSWORD.encode())
    daemon.stdin.close()
    w.running.append(daemon)
    wait_until("the keyring daemon is on the bus", lambda: bus().name_has_owner("org.freedesktop.secrets"))
    wait_until("the login keyring exists", lambda: LOGIN in [str(p) for p in secrets_call(
        "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get", "org.freedesktop.Secret.Service",
        "Collections")])


def lock_keyring():
    secrets_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock", [LOGIN])
    check("the keyring is locked", bool(locked()))


def locked():
    return secrets_call(LOGIN, "org.freedesktop.DBus.Properties", "Get", "org.freedesktop.Secret.Collection", "Locked")


def kept_in_keyring(name):
    unlocked, locked_items = secrets_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                                          {"name": name, "xdg:schema": "com.tolvane.app"})
    return len(unlocked) + len(locked_items) > 0


def prompter_ran():
    return bool(bus().name_has_owner("org.gnome.keyring.SystemPrompter"))


def prompt_window():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Keyring"], capture_output=True, text=True)
    ids = out.stdout.split()
    return ids[-1] if ids else None


def answer_prompt(win, keys):
    """Types the password into the prompt (None: dismisses it), then gives the window back the
    keyboard."""
    subprocess.run(["xdotool", "windowfocus", win], timeout=30)
    time.sleep(0.3)
    if keys is None:
        xdo("key", "Escape")
    else:
        xdo("type", "--delay", "40", keys)
        xdo("key", "Return")
    wait_until("the prompt is gone", lambda: not prompt_window())
    focus_main()


# --- the sharing server -------------------------------------------------------------------------
def file_code():
    with open(share_file) as f:
        return json.load(f).get("code")


# --- the settings panel -------------------------------------------------------------------------
def start(label):
    """The program, once its first-run page has stopped growing: on a busy machine the machine
    benchmark answers late, and the model tiers it then lists push the sharing panel down, out of
    view (the probe tells only of what is on screen)."""
    prog = w.start(label)
    wait_until("the machine benchmark has answered", lambda: prog.logged("compute device: "))
    seen = {}

    def quiet():
        n, now = prog.text().count("page probe "), time.monotonic()
        if seen.get("n") != n:
            seen.update(n=n, since=now)
        return now - seen["since"] >= 1
    wait_until("the page has settled", quiet)
    return prog


def focused(prog):
    state = prog.probe() or {}
    return next((tuple(e[:4]) for e in state.get("els", []) if "f" in e[4]), None)


def focus_on(prog, name, role):
    """Moves the keyboard's focus on, one control at a time, until it is on the control (which
    scrolls the settings window to it); the controls are then used with keys, so that content
    that still grows above them cannot move them away from a click."""
    focus_main()
    end = time.monotonic() + 2 * w.WAIT
    while not (lambda c: c and "f" in c["flags"])(find(prog, name, role)):
        if time.monotonic() > end:
            check("the focus reaches %r" % name, False, "not within %d s" % (2 * w.WAIT))
            raise w.Stop(name)
        # The probe tells of a move within a second or so; the next key waits for it.
        before = focused(prog)
        key("Tab")
        moved = time.monotonic() + 3
        while focused(prog) == before and time.monotonic() < moved:
            time.sleep(0.1)


def press(prog, name, role="button"):
    focus_on(prog, name, role)
    key("space")


def focus_main():
    """Gives the keyboard to the main window (no window manager runs here); it may have lost it
    since it started, to a prompt or to one of the program's helper windows."""
    for win in subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tolvane$"], capture_output=True,
                              text=True).stdout.split():
        subprocess.run(["xdotool", "windowfocus", win], timeout=30)


def shown_code(prog):
    """The code that Settings shows, once it shows one: the probe tells the focused field's value."""
    focus_on(prog, "Access code", "input")
    return wait_until("the access code shows", lambda: (prog.probe() or {}).get("value"))


def flip_sharing(prog, on):
    """Switches sharing on (or off) with the keyboard once the switch shows the other state and
    takes input: the panel has the answer to an earlier switch only after the server changed. The
    switch keeps the focus while it waits and after."""
    focus_on(prog, "LAN sharing", "switch")  # which also scrolls it into view
    wait_until("the switch shows sharing " + ("off" if on else "on") + " and keeps the focus", lambda: (
        lambda c: c and "d" not in c["flags"] and "f" in c["flags"] and ("c" in c["flags"]) != on)(
        find(prog, "LAN sharing", "switch")))
    key("space")


def note(prog, text):
    # The probe names an element by its first 80 characters.
    said = re.compile(re.escape(text[:60]) + ".*")
    return wait_until("the panel says %r" % text, lambda: find(prog, said, "status"))


def flow():
    start_keyring()
    lock_keyring()
    port = free_port()
    os.makedirs(w.app, exist_ok=True)
    with open(share_file, "w") as f:
        json.dump({"enabled": True, "port": port}, f)

    # Three starts that the user did not ask for: no prompt, and the code shown is the one taken.
    codes = []
    for i in (1, 2, 3):
        prog = start("start %d" % i)
        code = shown_code(prog)
        codes.append(code)
        check("start %d: the code shown (%s) logs in" % (i, code), wait_until(
            "the server answers", lambda: login(port, code) in (200, 401)) and login(port, code) == 200)
        check("start %d: no unlock prompt" % i, not prompt_window() and not prompter_ran())
        prog.stop()
    check("one code over three starts", len(set(codes)) == 1 and len(codes[0]) == 6, str(codes))
    check("the code waits in lan_share.json while the keyring is locked", file_code() == codes[0])
    check("the keyring is still locked", bool(locked()))
    code = codes[0]

    # The user switches sharing off and on: the prompt stays until answered, the panel waits.
    prog = start("switched on")
    flip_sharing(prog, False)
    wait_until("sharing is off", lambda: login(port, code) is None)
    flip_sharing(prog, True)
    win = wait_until("the unlock prompt shows", prompt_window)
    note(prog, "Waiting for the keyring: enter its password in the window your system shows.")
    time.sleep(6)  # longer than any call's own time limit
    check("the prompt stays up while the user takes their time", prompt_window() == win)
    check("the panel still waits", bool(note(prog, "Waiting for the keyring: enter its password in the window your "
                                                   "system shows.")))
    answer_prompt(win, PASSWORD)
    wait_until("the keyring is unlocked", lambda: not locked())
    wait_until("sharing runs again", lambda: login(port, code) == 200)
    check("the code is the same after the unlock", shown_code(prog) == code)
    check("the code moved into the keyring", file_code() is None and kept_in_keyring("share-code"))
    prog.stop()

    # Locked again: the next start leaves sharing waiting, and "Unlock keyring" brings it back.
    lock_keyring()
    prog = start("locked again")
    focus_on(prog, "Unlock keyring", "button")
    note(prog, "The keyring is locked, so sharing did not start. Unlock it to share with the saved access code.")
    check("no prompt at that start", not prompt_window())
    check("sharing waits", login(port, code) is None)
    key("space")
    answer_prompt(wait_until("the unlock prompt shows", prompt_window), PASSWORD)
    wait_until("sharing runs with the kept code", lambda: login(port, code) == 200)
    check("Settings shows the kept code", shown_code(prog) == code)
    prog.stop()

    # Locked once more and the prompt dismissed: a new code, and the panel and the log say so.
    lock_keyring()
    prog = start("dismissed")
    press(prog, "Unlock keyring")
    answer_prompt(wait_until("the unlock prompt shows", prompt_window), None)
    focus_on(prog, "Access code", "input")
    note(prog, "The keyring stayed locked, so a new access code was made. Guests sign in with the new code.")
    fresh = shown_code(prog)
    check("a new code (%s) logs in" % fresh, fresh != code and login(port, fresh) == 200)
    check("the old code no longer does", login(port, code) == 401)
    check("the log says it once", prog.text().count("share: the keyring stayed locked") == 1)
    prog.stop()

    # A model download that fails says so in the settings window's own dialog, not in a box of
    # its own beside the window.
    w.env["TOLVANE_MODELS_URL"] = "http://127.0.0.1:%d" % free_port()
    prog = start("download failed")
    press(prog, "6 MB download")
    failed = re.compile("Download failed: .*")
    wait_until("the failure shows in the window's own dialog", lambda: find(prog, failed, "dialog"))
    check("no window beside it", other_windows(prog) == [])
    # The dialog gives its button the focus itself: a Tab meanwhile would take it on past it.
    wait_until("the dialog's OK has the focus", lambda: "f" in (find(prog, "OK", "button") or {"flags": ""})["flags"])
    key("space")
    wait_until("OK closes it", lambda: not find(prog, failed, "dialog"))
    prog.stop()


def other_windows(prog):
    """Visible windows of the program other than its main one and GTK's tiny helpers (a native
    dialog would be one)."""
    def ids(*how):
        return subprocess.run(["xdotool", "search", "--onlyvisible", *how], capture_output=True, text=True).stdout.split()
    main = set(ids("--name", "^Tolvane$"))
    out = []
    for i in ids("--pid", str(prog.proc.pid)):
        size = re.search(r"Geometry: (\d+)x(\d+)", subprocess.run(["xdotool", "getwindowgeometry", i],
                                                                   capture_output=True, text=True).stdout)
        if i not in main and size and int(size.group(1)) > 10 and int(size.group(2)) > 10:
            out.append(i)
    return out


w.run(flow)
