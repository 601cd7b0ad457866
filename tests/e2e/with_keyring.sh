#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked keyring in a temporary home,
# so tests use the real credential store without touching the user's.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  eval "$(printf "test-keyring\n" | gnome-keyring-daemon --unlock --components=secrets)"
  export TOLVANE_KEYRING=1
  "$@"
' sh "$@"
