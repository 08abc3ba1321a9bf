#!/bin/sh
# Runs a command on a private D-Bus session bus that has an unlocked
# gnome-keyring Secret Service, with HOME in a fresh folder. Used by the tests
# labelled dbus.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_DATA_HOME="$home/.local/share"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
status=0
dbus-run-session -- sh -c '
  printf pass | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@" || status=$?
exit $status
