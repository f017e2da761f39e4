#!/usr/bin/env bash
# Capture cost and latency on a private sound server and display, each beside
# its baseline in the same run. Builds the dev preset first.
#   bash tools/bench-capture.sh [SECONDS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target ZPAudioCaptureRealStackBench >/dev/null
services=$(mktemp -d /tmp/zephandor-bench.XXXXXX)
xvfb_pid=
feeder_pid=
cleanup() {
  [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null || true
  bash tools/sound-server.sh stop "$services/sound" || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$services"
}
trap cleanup EXIT
eval "$(bash tools/sound-server.sh start "$services/sound")"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$services/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$services/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$services/display")"
# The output plays a tone for the cost run; the bench itself speaks into the
# microphone's FIFO in real time.
bin=build/dev/bench/native/ZPAudioCapture/ZPAudioCaptureRealStackBench
sox -q -n -r 48000 -c 1 "$services/tone.wav" synth "${1:-60}" sine 440 vol 0.3
paplay -d zp_out "$services/tone.wav" &
feeder_pid=$!
ZP_MIC_FIFO="$ZP_SOUND_DIR/mic.fifo" "$bin" cost "${1:-60}"
kill "$feeder_pid" 2>/dev/null || true; wait "$feeder_pid" 2>/dev/null || true; feeder_pid=
"$bin" latency "${2:-20}"
