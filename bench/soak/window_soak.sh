#!/usr/bin/env bash
# Soak of the real window on software rendering, run on demand (make soak MINUTES=60):
#   window_soak.sh <tolvane> <screen_colours> <minutes>
# inside Xvfb with a private D-Bus session. It imports a generated folder through the import
# button and the folder dialog, then repeats until the time is up: a search typed in the search
# box, the pointer swept over the cards (hover scrubbing), a card shown large and closed again,
# the settings window opened and closed. The input is real X input (xdotool); the window sits
# at the screen's top-left corner, 1280 × 820, as the program opens it.
# It reports the rounds done, how often the page process ended, and the resident memory of the
# program and of its page process after the import, every 50 rounds and at the end; it fails
# when the program ends, the page stays blank, or the page process ends and does not come back.
set -uo pipefail

tolvane="$(realpath "$1")"
colours="$(realpath "$2")"
minutes="${3:-60}"
work="$(mktemp -d)"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME" "$XDG_DATA_HOME/com.tolvane.app"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A folder of short clips and photos.
# Two subfolders, so that the dialog's path entry has no single folder to complete into.
media="$work/media"
mkdir -p "$media/trip" "$media/city"
for i in 1 2 3 4 5 6; do
  sub=trip; [ "$i" -gt 3 ] && sub=city
  ffmpeg -loglevel error -f lavfi -i "testsrc=size=320x180:rate=24:duration=3" -f lavfi -i "sine=frequency=$((200 * i)):duration=3" \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$media/$sub/clip$i.mp4" || exit 1
done
for i in 1 2 3 4; do
  ffmpeg -loglevel error -f lavfi -i "testsrc2=size=640x360" -frames:v 1 "$media/photo$i.jpg" || exit 1
done
# Past the first-run window (no model can be downloaded here: searches answer with a failure).
echo '{"onboarded":true,"model_id":"siglip-b16","language":"en"}' >"$XDG_DATA_HOME/com.tolvane.app/settings.json"

# The folder dialog opens in the working folder (the media folder) instead of "Recent".
export GSETTINGS_BACKEND=keyfile
mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
printf '[org/gtk/settings/file-chooser]\nstartup-mode=%s\n' "'cwd'" >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"

out="$work/soak.log"
(cd "$media" && exec "$tolvane") >"$out" 2>&1 &
pid=$!

wait_until() { # <seconds> <command…>
  local limit=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    [ "$(date +%s)" -ge "$limit" ] && return 1
    sleep 0.3
  done
}
share() { "$colours" "$1" | awk '{print $2}'; }
page_visible() { awk -v a="$(share 131315)" 'BEGIN { exit !(a > 0.2) }'; }
alive() { kill -0 "$pid" 2>/dev/null; }
ends() { grep -c "page process .* reloading the page" "$out"; }
# The folder dialog: a second visible window of the program.
dialog_open() { [ "$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l)" -ge 2 ]; }
# Resident memory in kB of the program and of its page process (a descendant; after a crash
# the new one).
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
descendants() { local c; for c in $(pgrep -P "$1"); do echo "$c"; descendants "$c"; done; }
page_pid() {
  local d
  for d in $(descendants "$pid"); do
    [ "$(cat "/proc/$d/comm" 2>/dev/null)" = "WebKitWebProces" ] && { echo "$d"; return; }
  done
}
memory() { # <label>
  local p; p="$(page_pid)"
  echo "rss  $1: program $(rss "$pid") kB, page process ${p:-none} $( [ -n "$p" ] && rss "$p") kB"
}
fail() { echo "FAIL $1"; memory "at the failure"; tail -n 30 "$out"; exit 1; }

wait_until 90 page_visible || fail "the window stays blank"

# Import: the empty library's button sits in the middle of the screen; a click on it opens
# the folder dialog.
for y in $(seq 240 16 620); do
  xdotool mousemove 750 "$y" click 1
  sleep 0.4
  dialog_open && break
done
dialog_open || fail "the import button did not open the folder dialog"
sleep 1
# Without a window manager nothing moves the keyboard focus to the dialog: give it there.
win="$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | tail -n 1)"
xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
# "Open" takes the folder the dialog shows (or the subfolder chosen in its list).
xdotool key alt+o
for _ in 1 2 3 4 5; do
  sleep 1
  dialog_open || break
  xdotool key Return
done
if [ -n "${SOAK_SHOTS:-}" ]; then cp "$SOAK_SHOTS"/Xvfb_screen0 "$SOAK_SHOTS/dialog.xwd" 2>/dev/null; fi
dialog_open && fail "the folder dialog did not take the folder"
wait_until 120 grep -qF "\"$media" "$XDG_DATA_HOME/com.tolvane.app/session.json" 2>/dev/null ||
  fail "the imported folder is not in the saved session"
echo "ok   imported $media"
memory "after the import"

queries=("snowy mountains" "a city street at night" "clip" "ocean waves")
end=$(( $(date +%s) + minutes * 60 ))
rounds=0
while [ "$(date +%s)" -lt "$end" ]; do
  # Search: Ctrl K, a description, then back to the library.
  xdotool key ctrl+k
  xdotool type --delay 25 "${queries[$((rounds % ${#queries[@]}))]}"
  sleep 1.5
  xdotool key Escape
  # Hover: sweep the pointer over the grid, row by row.
  for y in 200 330 460; do
    for x in $(seq 260 60 1240); do xdotool mousemove "$x" "$y"; sleep 0.05; done
  done
  # Preview: a click chooses the first card, Space shows it large, Escape closes it.
  xdotool mousemove 330 200 click 1
  sleep 0.5
  xdotool key space
  sleep 2
  xdotool key Escape
  sleep 0.3
  xdotool key Escape
  # Settings: the gear at the top right, then Escape.
  xdotool mousemove 1250 26 click 1
  sleep 1.5
  xdotool key Escape
  sleep 0.5
  rounds=$((rounds + 1))
  alive || fail "the program ended after $rounds rounds"
  [ $((rounds % 50)) -eq 0 ] && memory "after $rounds rounds ($(ends) page process ends)"
  if ! page_visible; then
    wait_until 60 page_visible || fail "the page stayed blank after $rounds rounds ($(ends) page process ends)"
  fi
done
memory "at the end"
echo "ok   $rounds rounds in $minutes min; the page process ended $(ends) time(s) and the page was shown after each round"
grep -F "[warning]" "$out" | grep -v "navigation refused" | tail -n 5
exit 0
