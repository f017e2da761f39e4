#!/usr/bin/env bash
# Capture cost and latency on a private sound server and display, each beside
# its baseline in the same run. Builds the dev preset first.
#   bash tools/bench-capture.sh [SECONDS] [RUNS]    (defaults: 30 s, 20 runs)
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
# -noreset: see tools/test.sh.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$services/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$services/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$services/display")"
# The output plays a tone for the cost run; the bench itself speaks into the
# microphone's FIFO in real time, from a child process that is not counted.
bin=build/dev/bench/native/ZPAudioCapture/ZPAudioCaptureRealStackBench
seconds=${1:-30}
sox -q -n -r 48000 -c 1 "$services/tone.wav" synth "$((seconds + 15))" sine 440 vol 0.3
paplay -d zp_out "$services/tone.wav" &
feeder_pid=$!
ZP_MIC_FIFO="$ZP_SOUND_DIR/mic.fifo" "$bin" cost "$seconds" | tee "$services/cost.txt"
kill "$feeder_pid" 2>/dev/null || true; wait "$feeder_pid" 2>/dev/null || true; feeder_pid=
"$bin" latency "${2:-20}" | tee "$services/latency.txt"
# Side by side: our CPU, the baseline's, their ratio and the latency median.
cost_line=$(grep '^capture cost' "$services/cost.txt" || true)
latency_line=$(grep '^latency, tone' "$services/latency.txt" || true)
ours=$(sed -n 's/.*ours \([0-9.]*\) s CPU.*/\1/p' <<<"$cost_line")
base=$(sed -n 's/.*two parecord \([0-9.]*\) s CPU.*/\1/p' <<<"$cost_line")
ratio=$(sed -n 's/.*ratio \([0-9.]*\).*/\1/p' <<<"$cost_line")
median=$(sed -n 's/.*median \([0-9]*\) ms.*/\1/p' <<<"$latency_line")
echo
printf '%-30s %s\n' "ours, CPU over ${seconds} s:" "${ours:-?} s" \
  "two parecord, same span:" "${base:-?} s" \
  "ratio (goal at most 2):" "${ratio:-?}" \
  "latency median (goal < 350):" "${median:-?} ms"
