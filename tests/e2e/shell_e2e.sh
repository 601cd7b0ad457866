#!/usr/bin/env bash
# End-to-end checks of the desktop shell, run inside Xvfb with a private D-Bus session:
#   shell_e2e.sh <tolvane> <screen_colours>
# Every wait is on a condition (a log line, screen pixels, a process ending) with a generous
# time limit; nothing relies on fixed delays.
set -uo pipefail

tolvane="$1"
colours="$2"
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh"
BG=131315    # page background (--bg)
BAND=161618  # window frame of the header and status bar (--win)
share() { "$colours" "$1" | awk '{print $2}'; }
page_visible() { awk -v a="$(share $BG)" -v b="$(share $BAND)" 'BEGIN { exit !(a > 0.25 && b > 0.005) }'; }
page_absent() { awk -v a="$(share $BG)" 'BEGIN { exit !(a < 0.001) }'; }

# --- window mode ---------------------------------------------------------------------------
out="$work/first.log"
"$tolvane" >"$out" 2>&1 &
pids+=($!)
first=$!

wait_until 90 logged "$out" "page ready: Tolvane backend ready"; check "a command round-trips (app_ready)" $?
wait_until 60 page_visible; check "the window shows the page (screenshot colours)" $?
wait_until 60 logged "$out" "bridge self-test: Command __bridge_self_test__ not found"
check "an unknown command answers 'Command X not found'" $?
wait_until 60 logged "$out" 'bridge self-test: frame call answered {"err":"invocation refused'
check "a sub-frame cannot invoke commands" $?
logged "$out" "starting: os=linux"; check "the start-up line is logged" $?
logged "$out" 'is software: the page is painted without hardware acceleration'
check "software GL (Xvfb) gives the web view its safe rendering" $?

# A page process that dies (as in a graphics driver's crash) is replaced: the page loads again
# and reaches the same back end.
web_process_of() { # pid of a WebKitWebProcess below the given process
  local p q
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "WebKitWebProces" ] || continue
    q=${p#/proc/}
    while [ -n "$q" ] && [ "$q" -gt 1 ]; do
      [ "$q" = "$1" ] && { echo "${p#/proc/}"; return 0; }
      q=$(awk '/^PPid:/ {print $2}' "/proc/$q/status" 2>/dev/null)
    done
  done
  return 1
}
web=$(web_process_of "$first")
if [ -n "$web" ]; then
  # SIGKILL: the page process keeps its own handler for SIGSEGV (the script engine uses it).
  kill -KILL "$web"
  wait_until 60 logged "$out" "page process crashed"; check "a crashed page process is logged as a warning" $?
  wait_until 90 bash -c "[ \$(grep -cF 'page ready: Tolvane backend ready' '$out') -ge 2 ]"
  check "the page loads again after its process crashed" $?
  wait_until 60 page_visible; check "the window shows the page again" $?
  kill -0 "$first" 2>/dev/null; check "the back end survives the page's crash" $?
else
  check "the page process is found" 1
fi

timeout 60 "$tolvane" --open-project "/projects/cut one.json" >"$work/second.log" 2>&1
check "a second start exits 0" $?
wait_until 60 logged "$out" "open-project event: /projects/cut one.json"
check "the second start's project reaches the page as an event" $?
kill -0 "$first" 2>/dev/null; check "the first instance keeps running" $?

# A project saved and sent through the local API opens in the window: the page hears
# "open-project" and takes the request from the pending slot.
wait_until 60 test -s "$XDG_DATA_HOME/com.tolvane.app/api.json"
draft='{"scenes":[{"line":"waves","picks":[{"id":"w1","path":"/media/waves.mp4","start":0,"end":4}]}]}'
project_id="$(api_call POST /v1/projects "{\"name\":\"From the API\",\"draft\":$draft}" |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["project"]["id"])')"
[ -n "$project_id" ]; check "POST /v1/projects saves a draft as a project" $?
[ "$(api_call POST /v1/open "{\"project_id\":\"$project_id\"}")" = '{"opened":true}' ]
check "POST /v1/open accepts the saved project" $?
wait_until 60 logged "$out" "open-project event: $project_id"; check "the window hears open-project" $?
wait_until 60 logged "$out" "open request taken by the interface: $project_id"
check "the window takes the project sent by POST /v1/open" $?

mkdir -p "$XDG_DATA_HOME/com.tolvane.app" && echo '{}' >"$XDG_DATA_HOME/com.tolvane.app/api.json"
kill "$first"
wait_until 60 bash -c "! kill -0 $first 2>/dev/null"; check "the first instance ends" $?
[ ! -e "$XDG_DATA_HOME/com.tolvane.app/api.json" ]; check "api.json is gone after the exit" $?

# --- local files after restarts -----------------------------------------------------------
# Sixty library cards whose thumbnails come through the local-file server: at every start the
# first screenful of them is one burst of first requests, each challenged for the proxy
# credential and sent again with it. Every card on screen must show, at every start.
app="$XDG_DATA_HOME/com.tolvane.app"
mkdir -p "$app/thumbs" "$work/lib"
ffmpeg -v error -y -f lavfi -i color=c=0xd21ec8:s=320x240 -frames:v 1 "$work/thumb.png"
# The picture's colour as decoded (the encoder rounds it).
ffmpeg -v error -y -i "$work/thumb.png" -frames:v 1 -f rawvideo -pix_fmt rgb24 "$work/thumb.rgb"
thumb_colour="$(head -c 3 "$work/thumb.rgb" | od -An -tx1 | tr -d ' \n')"
items=""
for i in $(seq 0 59); do
  cp "$work/thumb.png" "$app/thumbs/t$i.png"
  : >"$work/lib/v$i.mp4"  # present, so the cards are not dimmed as missing
  items="$items{\"id\":\"i$i\",\"path\":\"$work/lib/v$i.mp4\",\"name\":\"v$i.mp4\",\"kind\":\"clip\",\"dur\":5,"
  items="$items\"w\":320,\"h\":240,\"size\":\"1 KB\",\"format\":\"MP4\",\"ratio\":1.333,\"thumb\":\"$app/thumbs/t$i.png\"},"
done
echo "{\"sources\":[\"$work/lib\"],\"items\":[${items%,}]}" >"$app/session.json"
echo '{"onboarded": true}' >"$app/settings.json"  # no first-run dialog over the cards
thumbs_share() { "$colours" "$thumb_colour" | awk '{print $2}'; }
thumbs_drawn() { awk -v a="$(thumbs_share)" 'BEGIN { exit !(a > 0.02) }'; }
# The page's self-check tallies the card images on screen once every one of them has loaded or
# failed, and logs each failed one: the decision comes from those load results, not from when
# the screen stops changing (a page process starved of time paints late).
tally() { grep -o "thumbnails on screen: .*" "$1" | tail -n 1 | awk '{ print $4 " shown/" $6 " broken" }'; }
tallies=()
failed=0
undrawn=0
unchecked=0
challenged=0
for start in 1 2 3 4; do
  out="$work/restart$start.log"
  "$tolvane" >"$out" 2>&1 &
  pids+=($!)
  pid=$!
  wait_until 90 logged "$out" "page ready: Tolvane backend ready"
  wait_until 90 logged "$out" "thumbnails on screen:"
  wait_until 60 thumbs_drawn || undrawn=$((undrawn + 1))
  tallies+=("$(tally "$out")")
  failed=$((failed + $(grep -c "thumbnail failed to load" "$out")))
  # The web view gets the local-file credential with one request before the page loads, so no
  # page request is challenged: a burst of challenged first requests is what broke thumbnails.
  logged "$out" "credential check done; loading the page" || unchecked=$((unchecked + 1))
  challenged=$((challenged + $(grep -c "without the proxy credential: http://asset.localhost/." "$out")))
  kill "$pid"
  wait_until 60 bash -c "! kill -0 $pid 2>/dev/null"
done
printf '%s\n' "${tallies[@]}" | awk -F'[ /]' '$1 > 0 && $3 == 0 { ok++ } END { exit !(ok == 4) }'
check "every thumbnail on screen loads at each of four starts (${tallies[*]})" $?
[ "$failed" = 0 ]; check "no thumbnail fails to load at four starts" $?
[ "$undrawn" = 0 ]; check "the thumbnails are drawn in the window at each start" $?
[ "$unchecked" = 0 ]; check "the local-file credential is fetched before the page at each start" $?
[ "$challenged" = 0 ]; check "no page request for a local file is challenged for the credential ($challenged)" $?
rm -f "$app/session.json" "$app/settings.json"

# --- headless mode -------------------------------------------------------------------------
out="$work/headless.log"
"$tolvane" --headless >"$out" 2>&1 &
pids+=($!)
headless=$!
wait_until 90 logged "$out" "page ready: Tolvane backend ready"; check "--headless starts (page loads hidden)" $?
page_absent; check "--headless shows no window" $?
! logged "$out" "tray install failed"; check "--headless builds its tray" $?
timeout 60 "$tolvane" >"$work/third.log" 2>&1; check "a plain second start exits 0" $?
wait_until 60 page_visible; check "a plain second start shows the hidden window" $?

kill "$headless"
wait_until 60 bash -c "! kill -0 $headless 2>/dev/null"; check "the headless instance ends" $?

# --- a project given at start-up --------------------------------------------------------------
# The request waits in the pending slot until the page has loaded and takes it.
out="$work/at-start.log"
"$tolvane" --open-project "/projects/at start.json" >"$out" 2>&1 &
pids+=($!)
starting=$!
wait_until 90 logged "$out" "open request taken by the interface: /projects/at start.json"
check "a project given at start-up reaches the window once it is ready" $?
kill "$starting"
wait_until 60 bash -c "! kill -0 $starting 2>/dev/null"; check "that instance ends" $?

# --- a crash on the main thread ------------------------------------------------------------------
# The web view's script engine has installed its own SIGSEGV handler by then, which hands the
# signal on to ours: the process still ends by the signal, right after the panic line.
out="$work/segv.log"
"$tolvane" >"$out" 2>&1 &
pids+=($!)
crashing=$!
wait_until 90 logged "$out" "page ready: Tolvane backend ready"
kill -SEGV "$crashing"
ended_by_segv() { ! kill -0 "$crashing" 2>/dev/null; }
wait_until 3 ended_by_segv; check "SIGSEGV ends the process within seconds" $?
wait "$crashing" 2>/dev/null; status=$?
[ "$status" = $((128 + 11)) ]; check "the process ends by SIGSEGV (status $status)" $?
grep -qE "panic in thread '[^']+': fatal signal SEGV" "$out"; check "the panic line is logged before the end" $?

# --- no session bus --------------------------------------------------------------------------
out="$work/nobus.log"
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$tolvane" >"$out" 2>&1 &
pids+=($!)
wait_until 90 logged "$out" "page ready: Tolvane backend ready"; check "without a session bus the program still runs" $?
logged "$out" "no D-Bus session bus"; check "and says so in a warning" $?

[ "$failures" = 0 ] || { echo "--- first instance log"; cat "$work/first.log"; echo "--- headless log"; cat "$out"; }
exit "$failures"
