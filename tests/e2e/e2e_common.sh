# What the real-window test scripts share, sourced after `set -uo pipefail` and the arguments:
# a private home under a temporary folder, the programs started (their PIDs in `pids`, ended and
# waited for on exit, within a minute), `check <name> <status>` counting failures,
# `wait_until <seconds> <command…>` true as soon as the command succeeds, `logged <file> <text>`,
# and `api_call <method> <path> [json body]` against the running program's local API.
work="$(mktemp -d)"
# The program's bridge self-check logs what the page's bridge answers (see lib/diagnostics).
export TOLVANE_BRIDGE_SELF_CHECK=1
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME"
# The program and its save dialogs start in the temporary folder: a relative name lands there.
cd "$work" || exit 1
pids=()
# Whether the process runs (a child that ended but is not yet waited for does not).
running() {
  local stat
  read -r stat 2>/dev/null </proc/"$1"/stat || return 1
  stat="${stat##*) }"
  [ "${stat:0:1}" != Z ]
}
# The programs are told to end; one still running after a minute is killed and fails the run
# (a wait without end would only meet the test's outer time limit, without a word of why).
cleanup() {
  local status=$? stuck=0 p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  local limit=$((SECONDS + 60))
  for p in "${pids[@]}"; do
    while running "$p" && [ "$SECONDS" -lt "$limit" ]; do sleep 0.2; done
    if running "$p"; then
      echo "FAIL process $p did not end within a minute of SIGTERM"
      kill -9 "$p" 2>/dev/null
      stuck=1
    fi
    { wait "$p"; } 2>/dev/null
  done
  rm -rf "$work"
  [ "$stuck" = 0 ] || exit 1
  exit "$status"
}
trap cleanup EXIT

failures=0
check() { # name, condition result
  if [ "$2" = 0 ]; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

wait_until() {
  local limit=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    [ "$(date +%s)" -ge "$limit" ] && return 1
    sleep 0.2
  done
}
logged() { grep -qF -- "$2" "$1"; }
api_call() { # method path [json body]: prints the reply body; fails unless the status is 200
  /usr/bin/python3 - "$XDG_DATA_HOME/com.tolvane.app/api.json" "$@" <<'PY'
import json, sys, urllib.request
info = json.load(open(sys.argv[1]))
req = urllib.request.Request("http://127.0.0.1:%d%s" % (info["port"], sys.argv[3]), method=sys.argv[2],
                             data=sys.argv[4].encode() if len(sys.argv) > 4 else None,
                             headers={"Authorization": "Bearer " + info["token"], "Content-Type": "application/json"})
print(urllib.request.urlopen(req, timeout=30).read().decode())
PY
}
