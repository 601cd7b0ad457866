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
import signal
import subprocess
import sys
import time

import window_e2e as w
from window_e2e import (Stop, check, click, find, key, settle_pointer_and_focus, settled, start, wait_until,
                        xdo)

TOLVANE, COLOURS_TOOL, MODELS = sys.argv[1:4]
w.begin("editor", TOLVANE, 90)
env, app, media = w.env, w.app, w.media


# --- the library ------------------------------------------------------------------------------
# One clip per colour; the model puts a clip of one colour nearest the word for it.
CLIPS = {"red": "ff0000", "green": "00ff00", "blue": "0000ff", "cyan": "00ffff"}


def make_library():
    os.makedirs(media)
    for name, rgb in CLIPS.items():
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=0x%s:s=320x240:r=12:d=3" % rgb, "-c:v", "libx264", "-pix_fmt", "yuv420p",
                        os.path.join(media, name + ".mp4")], check=True)
    w.install_model(MODELS)


# --- the window -------------------------------------------------------------------------------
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
    w.index_library("the library is indexed by the program")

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


w.run(flow)
