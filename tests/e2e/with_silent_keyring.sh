#!/bin/sh
# Runs a command inside a private D-Bus session whose Secret Service never answers (a hung
# keyring daemon), in a temporary home. TOLVANE_SILENT_KEYRING names the file in which the
# stand-in service lists the calls it swallowed.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
here=$(cd "$(dirname "$0")" && pwd)
dbus-run-session -- sh -c '
  here=$1; shift
  /usr/bin/python3 "$here/silent_secret_service.py" "$HOME/secrets-calls.log" > "$HOME/stub.out" &
  stub=$!
  i=0
  until grep -q ready "$HOME/stub.out" 2>/dev/null; do
    i=$((i + 1)); [ "$i" -gt 100 ] && { echo "the silent Secret Service did not start" >&2; exit 1; }
    sleep 0.1
  done
  export TOLVANE_SILENT_KEYRING="$HOME/secrets-calls.log"
  rc=0
  "$@" || rc=$?
  kill "$stub"
  exit "$rc"
' sh "$here" "$@"
