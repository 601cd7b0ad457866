#!/usr/bin/env bash
# The cut editor's exports in the real window, through the real back end, run inside Xvfb with
# a private D-Bus session:  editor_export_e2e.sh <tolvane>
# A narrated rough cut with a subtitle and music is opened through the local API; the top bar's
# buttons and the save dialogs are driven with xdotool. Every wait is on a condition.
set -uo pipefail

tolvane="$1"
colours="$2"
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh"

# The material: two clips of one video with sound, a narration and a music bed.
mkdir -p "$work/lib" "$work/out"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=4 -f lavfi -i sine=frequency=300:duration=4 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$work/lib/harbour.mp4"
ffmpeg -v error -y -f lavfi -i sine=frequency=600:duration=1.5 "$work/lib/narration.wav"
ffmpeg -v error -y -f lavfi -i sine=frequency=200:duration=10 "$work/lib/music.wav"

app="$XDG_DATA_HOME/com.tolvane.app"
mkdir -p "$app/projects"
echo '{"onboarded": true}' >"$app/settings.json"
lib="$work/lib"
cat >"$app/projects/e2e.json" <<JSON
{"id":"e2e","name":"Harbour e2e","created_at":1,"updated_at":1,"data":{
 "clips":[{"id":"tl1","binId":"a","label":"a","thumb":"","path":"$lib/harbour.mp4","kind":"clip","srcStart":0.5,"srcEnd":2.5},
          {"id":"tl2","binId":"b","label":"b","thumb":"","path":"$lib/harbour.mp4","kind":"clip","srcStart":1,"srcEnd":2.5}],
 "bin":[{"id":"a","path":"$lib/harbour.mp4","source":"a","thumb":"","start":0.5,"end":2.5,"score":0.9,"kind":"clip"},
        {"id":"b","path":"$lib/harbour.mp4","source":"b","thumb":"","start":1,"end":2.5,"score":0.9,"kind":"clip"}],
 "scenes":[{"id":"s1","line":"The harbour at dawn.","picks":[{"id":"a","path":"$lib/harbour.mp4","source":"a","thumb":"","start":0.5,"end":2.5,"score":0.9,"kind":"clip"}],
            "chosen":0,"narrationText":"The harbour at dawn.","narration":{"audioPath":"$lib/narration.wav","dur":1.5,"status":"ready","cues":[]}}],
 "aspect":"16:9","resolution":720,
 "audios":[{"id":"au1","path":"$lib/music.wav","gain":0.5,"offset":0,"inPoint":0,"dur":3.5,"kind":"music","beat":true,"label":"music.wav"}],
 "subtitles":[{"id":"tx1","start":2,"end":3,"text":"Boats leave"}],
 "subStyle":{"size":64,"color":"#FFFFFF","position":"bottom"},"keepSourceAudio":true,"voiceId":"aria"}}
JSON

out="$work/window.log"
"$tolvane" >"$out" 2>&1 &
pids+=($!)
wait_until 90 logged "$out" "page ready: Tolvane backend ready"; check "the window starts" $?
wait_until 60 test -s "$app/api.json"
[ "$(api_call POST /v1/open '{"project_id":"e2e"}')" = '{"opened":true}' ]; check "the project is handed to the window" $?
wait_until 60 logged "$out" "open request taken by the interface: e2e"; check "the window takes it" $?

wait_until 60 bash -c '[ -n "$(xdotool search --onlyvisible --name Tolvane 2>/dev/null)" ]'
check "the window shows" $?
win="$(xdotool search --onlyvisible --name Tolvane | head -n 1)"
[ -n "$win" ] || { echo "--- window log"; cat "$out"; exit "$failures"; }
eval "$(xdotool getwindowgeometry --shell "$win")"  # X Y WIDTH HEIGHT
echo "window $WIDTH x $HEIGHT at $X,$Y"
# press_for_dialog <x> <y> <keys…>: clicks the window there (and presses the keys) until a save
# dialog opens; a click that comes before the page takes input is simply repeated.
windows() { xdotool search --onlyvisible --name '' 2>/dev/null | wc -l; }
press_for_dialog() {
  local x="$1" y="$2"; shift 2
  local before; before="$(windows)"
  for _ in 1 2 3 4 5 6; do
    xdotool mousemove --window "$win" "$x" "$y" click 1
    [ "$#" -gt 0 ] && xdotool key "$@"
    wait_until 5 bash -c "[ \$(xdotool search --onlyvisible --name '' 2>/dev/null | wc -l) -gt $before ]" && return 0
  done
  return 1
}
# save_as <path>: types the path into the save dialog's name field and confirms it, again while
# the dialog stays open (keys sent before the field had the focus are lost).
save_as() {
  local open; open="$(windows)"
  for _ in 1 2 3; do
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 20 "$1"
    xdotool key Return
    wait_until 5 bash -c "[ \$(xdotool search --onlyvisible --name '' 2>/dev/null | wc -l) -lt $open ]" && return 0
  done
  return 1
}
probe_ok() { [ -n "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" 2>/dev/null)" ]; }
# The monitor's near-black area shows while nothing lies over the editor, and dims under a panel.
MONITOR=0d0d10
share() { "$colours" "$1" | awk '{print $2}'; }
editor_clear() { awk -v a="$(share $MONITOR)" 'BEGIN { exit !(a > 0.05) }'; }
editor_covered() { awk -v a="$(share $MONITOR)" 'BEGIN { exit !(a < 0.01) }'; }

# The page is laid out for this window size; the export buttons sit at the top bar's right end.
[ "$WIDTH" = 1280 ]; check "the window is 1280 pixels wide" $?
wait_until 60 editor_clear; check "the editor shows the cut" $?
press_for_dialog 1211 73; check "Export MP4 asks where to save" $?
save_as "$work/out/film.mp4"; check "the save dialog takes the film's path" $?
wait_until 240 probe_ok "$work/out/film.mp4"; check "Export MP4 writes a film that ffprobe reads" $?
dur="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/out/film.mp4")"
awk -v d="$dur" 'BEGIN { exit !(d > 3.35 && d < 3.7) }'; check "the film lasts as long as the cut (3.5 s, got $dur)" $?
streams="$(ffprobe -v error -show_entries stream=codec_type,width,height -of csv=p=0 "$work/out/film.mp4" | sort | tr '\n' ' ')"
[ "$streams" = "audio video,1280,720 " ]; check "one 1280x720 picture and one sound (got $streams)" $?

# The closing panel names the film once the export has ended (the subtitles beside the film are
# written after it); its Done button has the focus. Then the editing-program file.
wait_until 60 editor_covered; check "a panel closes the export" $?
grep -qF "The harbour at dawn." "$work/out/film.srt" && grep -qF "Boats leave" "$work/out/film.srt"
check "the narration cue and the subtitle are written beside it" $?
xdotool key Return
wait_until 30 editor_clear; check "Done closes it" $?
press_for_dialog 1087 73 Tab Return; check "Export to NLE asks where to save (its menu's first entry, FCPXML)" $?
save_as "$work/out/cut.fcpxml"; check "the save dialog takes the file's path" $?
wait_until 60 test -s "$work/out/cut.fcpxml"; check "Export to NLE writes the FCPXML file" $?
grep -q "<fcpxml" "$work/out/cut.fcpxml" && grep -qF "harbour.mp4" "$work/out/cut.fcpxml"
check "the FCPXML file lists the cut's clips" $?
[ "$failures" = 0 ] || { echo "--- window log"; cat "$out"; }
exit "$failures"
