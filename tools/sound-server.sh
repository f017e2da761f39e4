#!/usr/bin/env bash
# A private PulseAudio daemon for the end-to-end tests: a null sink as the
# default output and a virtual microphone (a source that reads the FIFO
# DIR/mic.fifo, 32-bit float mono at 48000 Hz) as the default input. The
# microphone is deliberately not fed through a sink: the only sink is the
# output, so a test can take the output away and see what is left.
# Nothing of the user's own sound server is touched.
#
#   eval "$(bash tools/sound-server.sh start DIR)"   # prints the exports
#   bash tools/sound-server.sh stop DIR              # ends only our daemon
#
# Tests play into the output with `paplay -d zp_out` and speak into the
# microphone by writing samples into the FIFO in real time.
set -euo pipefail

cmd=${1:?start or stop}
dir=${2:?a folder of our own}

case "$cmd" in
start)
  mkdir -p "$dir/runtime" "$dir/home" "$dir/state"
  chmod 700 "$dir/runtime"
  cat >"$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/native
load-module module-null-sink sink_name=zp_out rate=48000 channels=2 sink_properties=device.description=Test_output
load-module module-pipe-source source_name=zp_mic file=$dir/mic.fifo format=float32le rate=48000 channels=1 source_properties=device.description=Test_microphone
set-default-sink zp_out
set-default-source zp_mic
PA
  export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" XDG_STATE_HOME="$dir/state"
  pulseaudio -n -F "$dir/default.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --disable-shm=no --realtime=no --high-priority=no \
    --log-target=file:"$dir/pulse.log" >/dev/null 2>&1 &
  echo $! >"$dir/pulse.pid"
  export PULSE_SERVER="unix:$dir/runtime/native"
  for _ in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "sound server did not start; its log:" >&2
    cat "$dir/pulse.log" >&2 || true
    exit 1
  fi
  echo "export PULSE_SERVER='$PULSE_SERVER' ZP_SOUND_DIR='$dir' ZP_SOUND_PID='$(cat "$dir/pulse.pid")'"
  ;;
stop)
  if [ -f "$dir/pulse.pid" ]; then
    pid=$(cat "$dir/pulse.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/pulse.pid"
  fi
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
