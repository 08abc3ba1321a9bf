#!/bin/sh
# Runs a command on a private D-Bus session bus that has an unlocked
# gnome-keyring Secret Service, with HOME in a fresh folder. Used by the tests
# labelled dbus. When the command ends, so does everything started on the bus
# (the keyring detaches from its parent, and services the bus started outlive
# it): every process whose environment names the bus.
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
  on_this_bus() {
    for dir in /proc/[0-9]*; do
      pid=${dir#/proc/}
      [ "$pid" = "$$" ] && continue
      grep -qaF "$DBUS_SESSION_BUS_ADDRESS" "$dir/environ" 2>/dev/null && echo "$pid"
    done
    return 0
  }
  alive() { [ -e "/proc/$1" ] && ! grep -q "^State:.*Z" "/proc/$1/status" 2>/dev/null; }
  end_bus_processes() {
    pids=$(on_this_bus)
    [ -n "$pids" ] || return 0
    kill $pids 2>/dev/null || true
    for _ in $(seq 50); do
      left=""
      for pid in $pids; do alive "$pid" && left="$left $pid"; done
      [ -z "$left" ] && return 0
      sleep 0.1
    done
    kill -9 $left 2>/dev/null || true
  }
  printf pass | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  status=0
  "$@" || status=$?
  end_bus_processes
  exit $status' sh "$@" || status=$?
exit $status
