#!/usr/bin/python3
"""Unsaved work in the cut editor outlives the window and the program, run inside Xvfb (it starts
its own private D-Bus session):
    editor_close_e2e.py <tolvane> <close_request>

A saved project of one clip is opened and its clip split with S. Closing the window (a
WM_DELETE_WINDOW message, as a window manager's close button sends) asks Save / Don't save /
Cancel: Cancel keeps the window, Save writes the project and closes. The next start splits
again and is killed (SIGKILL): the start after it offers the unsaved cut back, restores it with
its unsaved mark, and Don't save closes without writing the project. The kept state is a file
of the data folder that the program writes whole (temporary name, then a rename).

Where the controls are comes from the page probe (TOLVANE_PAGE_PROBE=1). Every wait is on a
condition (a log line, a probe state, a file, the process) with a generous limit.
"""
import json
import os
import re
import signal
import subprocess
import sys

import window_e2e as w
from window_e2e import check, click, find, key, settled, start, wait_until, xdo

TOLVANE, CLOSE_REQUEST = sys.argv[1:3]
w.begin("editor-close", TOLVANE, 60)
env, app, media = w.env, w.app, w.media
PROJECT = "Harbour cut"


def make_project():
    """One saved project: a 3 s clip of a generated video on its timeline."""
    os.makedirs(media)
    clip = os.path.join(media, "harbour.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x2255aa:s=320x240:r=12:d=3",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", clip], check=True)
    shot = {"id": "harbour", "path": clip, "source": "harbour.mp4", "thumb": "", "start": 0, "end": 3,
            "score": 0.5, "kind": "clip"}
    data = {"clips": [{"id": "tl1", "binId": "harbour", "label": "harbour.mp4", "thumb": "", "path": clip,
                       "kind": "clip", "srcStart": 0, "srcEnd": 3}],
            "bin": [shot], "scenes": [], "aspect": "16:9", "resolution": 1080}
    os.makedirs(os.path.join(app, "projects"))
    with open(os.path.join(app, "projects", "p1.json"), "w") as f:
        json.dump({"id": "p1", "name": PROJECT, "created_at": 1, "updated_at": 1, "data": data}, f)
    with open(os.path.join(app, "settings.json"), "w") as f:
        json.dump({"onboarded": True, "language": "en"}, f)


def saved_clips():
    with open(os.path.join(app, "projects", "p1.json")) as f:
        return len(json.load(f)["data"]["clips"])


def kept():
    """The kept working state (a whole file or none: never a part)."""
    try:
        with open(os.path.join(app, "working.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def kept_clips():
    k = kept()
    return len(k["draft"]["clips"]) if k else None


def top(prog):
    return (prog.probe() or {}).get("top") or ""


def open_project(prog):
    click(prog, "Editor", role="button")
    click(prog, "Project menu")
    click(prog, "Open project…", role="menuitem")
    wait_until("the open-project dialog opens", lambda: find(prog, "Open project", role="dialog"))
    click(prog, re.compile(PROJECT + ".*"), within="Open project")
    wait_until("the project opens", lambda: PROJECT in top(prog))


def split_first_clip(prog, clips):
    """A click on the ruler over the first clip's middle, then S: the clip is split."""
    clip = settled(prog, re.compile(".*"), role="clip")
    ruler = settled(prog, re.compile(".*"), role="ruler")
    xdo("mousemove", str(clip["x"]), str(ruler["y"]), "click", "1")
    wait_until("the playhead is in the clip", lambda: 0 < float((prog.probe() or {}).get("playhead") or 0))
    key("s")
    wait_until("S splits the clip", lambda: "%d clips" % clips in top(prog))


def close_window(prog):
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(prog.proc.pid)],
                         capture_output=True, text=True).stdout.split()
    check("the window is found", bool(ids))
    subprocess.run([CLOSE_REQUEST, *ids], check=True, env=env)


ASK = "Save the cut before closing?"


def close_and_answer(prog, choice):
    """Closes the window, which asks about the unsaved cut first, and gives the answer."""
    close_window(prog)
    wait_until("closing asks about the unsaved cut", lambda: find(prog, ASK, role="dialog"))
    click(prog, choice, role="button", within=ASK)


def ends_after(prog, choice):
    wait_until("the window closes after %s" % choice, lambda: prog.proc.poll() is not None)
    check("the program ends cleanly after %s" % choice, prog.proc.returncode == 0, str(prog.proc.returncode))


def flow():
    make_project()

    # Closing with unsaved work asks; Cancel keeps the window, Save writes the project and closes.
    first = start("first")
    open_project(first)
    split_first_clip(first, 2)
    wait_until("the unsaved cut is kept in the data folder", lambda: kept_clips() == 2)
    close_and_answer(first, "Cancel")
    wait_until("Cancel takes the question away", lambda: not find(first, ASK, role="dialog"))
    check("after Cancel the program still runs", first.proc.poll() is None)
    close_and_answer(first, "Save")
    ends_after(first, "Save")
    check("the project holds the split", saved_clips() == 2)
    check("nothing unsaved is kept after Save", kept() is None)

    # A kill with unsaved work: the next start offers the cut back.
    second = start("second")
    open_project(second)
    wait_until("the saved project opens with its two clips", lambda: "2 clips" in top(second))
    split_first_clip(second, 3)
    wait_until("the unsaved cut is kept in the data folder", lambda: kept_clips() == 3)
    second.proc.send_signal(signal.SIGKILL)
    second.proc.wait()
    check("the kept state is whole after the kill", kept_clips() == 3)

    third = start("third")
    offer = "Restore the unsaved cut?"
    wait_until("the next start offers the unsaved cut back", lambda: find(third, offer, role="dialog"))
    click(third, "Restore", role="button", within=offer)
    wait_until("the restored cut is in the editor", lambda: PROJECT in top(third) and "3 clips" in top(third))
    check("the restored cut is still kept as unsaved work", kept_clips() == 3)
    check("the project file is as saved", saved_clips() == 2)
    close_and_answer(third, "Don't save")
    ends_after(third, "Don't save")
    check("Don't save leaves the project as saved", saved_clips() == 2)
    check("Don't save keeps nothing", kept() is None)


w.run(flow)
