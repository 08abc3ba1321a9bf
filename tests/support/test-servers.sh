#!/usr/bin/env bash
# Starts (or stops) the servers that tests labelled x11 and pulse need: Xvfb and
# a PulseAudio daemon with a null sink "testsink" and a pipe source "testmic".
# Writes KEY=VALUE lines for the tests to <dir>/env.
# "start-pulse" starts the PulseAudio daemon alone again on the same socket,
# for tests that kill it to see how clients cope with a restart.
# "start-x" starts an X server alone in <dir>, started exactly as the suite's,
# for tests that need a display no other client uses; "stop" ends it.
set -euo pipefail
cmd=${1:?start|stop|start-pulse|start-x}
dir=${2:?state folder}
script=$(readlink -f "$0")
# The servers and their tools reach no session bus: without an address D-Bus
# would start one for the display on its own (autolaunch), and it would
# outlive the run. This one names a socket that never exists.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-session-bus"

# PulseAudio: a private runtime folder, anonymous access on its own socket.
start_pulse() {
  export XDG_RUNTIME_DIR="$dir/runtime"
  export HOME="$dir"
  export PULSE_SERVER="unix:$dir/runtime/native"
  rm -f "$dir/testmic.fifo"
  setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/native" \
    --load="module-null-sink sink_name=testsink" </dev/null >>"$dir/pulse.log" 2>&1 &
  echo $! >"$dir/pulse.pid"
  for _ in $(seq 200); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.05
  done
  pactl info >/dev/null 2>&1 || { echo "PulseAudio did not start"; cat "$dir/pulse.log"; exit 1; }
  pactl load-module module-pipe-source source_name=testmic file="$dir/testmic.fifo" \
    format=s16le rate=48000 channels=1 >/dev/null
  pactl set-default-sink testsink
  pactl set-default-source testmic
}

if [ "$cmd" = start-pulse ]; then
  start_pulse
  exit 0
fi

stop() {
  for f in "$dir"/*.pid; do
    [ -e "$f" ] || continue
    kill "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
}

# X11: let Xvfb choose a free display and write its number to $dir/display.
# -noreset: by default an X server resets itself whenever its last client
# leaves, and a client that connects during the reset is dropped before its
# connection is answered. The tests run one after another, so between two of
# them the display has no client; it must stay as it is for the next one.
# Detached, with no inherited descriptors, so that CTest does not wait for it.
start_x() {
  setsid Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp </dev/null >"$dir/xvfb.log" 2>&1 \
    3>"$dir/display" &
  echo $! >"$dir/xvfb.pid"
  for _ in $(seq 100); do
    [ -s "$dir/display" ] && break
    sleep 0.05
  done
  display=$(tr -d '[:space:]' <"$dir/display")
  [ -n "$display" ] || { echo "Xvfb did not start"; cat "$dir/xvfb.log"; exit 1; }
}

if [ "$cmd" = stop ]; then
  stop
  exit 0
fi

stop
rm -rf "$dir"
mkdir -p "$dir/runtime"
chmod 700 "$dir/runtime"

start_x
if [ "$cmd" = start-x ]; then
  echo "DISPLAY=:$display" >"$dir/env"
  exit 0
fi

start_pulse

cat >"$dir/env" <<ENV
DISPLAY=:$display
PULSE_SERVER=$PULSE_SERVER
MURMELO_TEST_MIC_FIFO=$dir/testmic.fifo
MURMELO_TEST_MIC_SOURCE=testmic
MURMELO_TEST_SINK=testsink
MURMELO_TEST_SERVERS_DIR=$dir
MURMELO_TEST_SERVERS_SCRIPT=$script
ENV
echo "test servers up: DISPLAY=:$display $PULSE_SERVER"
