#!/usr/bin/env bash
# Capture cost, wake-ups and latency on private sound servers (PulseAudio and
# PipeWire) and a private display, each beside its baseline in the same run.
# Builds the dev preset first.
#   bash tools/bench-capture.sh [SECONDS] [RUNS] [LATENCY_RUNS]
#   (defaults: 30 s, 3 cost runs per server, 20 latency runs per server)
#
# The microphone is driven by the server's clock, as a real one is: a null
# sink's monitor behind a virtual source, a tone played into the sink. A
# pipe-fed source would wake every record stream as often as its writer
# writes, whatever fragment the stream asks for, and pull both sides' cost up.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target ZPAudioCaptureRealStackBench >/dev/null
seconds=${1:-30}
runs=${2:-3}
latency_runs=${3:-20}
servers=(pulseaudio pipewire)
services=$(mktemp -d /tmp/zephandor-bench.XXXXXX)
xvfb_pid=
players=()
cleanup() {
  for pid in "${players[@]}"; do kill "$pid" 2>/dev/null || true; done
  for kind in "${servers[@]}"; do bash tools/sound-server.sh stop "$services/$kind" || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$services"
}
trap cleanup EXIT
# -noreset: see tools/test.sh.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$services/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$services/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$services/display")"
export XDG_STATE_HOME="$services/state" XDG_CONFIG_HOME="$services/config" XDG_DATA_HOME="$services/data"
mkdir -p "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
sox -q -n -r 48000 -c 1 "$services/tone.wav" synth "$((seconds + 15))" sine 440 vol 0.3
sox -q -n -r 48000 -c 1 "$services/voice.wav" synth "$((seconds + 15))" sine 700 vol 0.3

# The clock-driven microphone, made the default source.
for kind in "${servers[@]}"; do
  eval "$(bash tools/sound-server.sh start "$services/$kind" "$kind")"
  PULSE_SERVER=$(cat "$services/$kind/server")
  export PULSE_SERVER
  pactl load-module module-null-sink sink_name=zp_bench_voice rate=48000 channels=1 \
    channel_map=mono sink_properties=device.description=Bench_voice >/dev/null
  pactl load-module module-remap-source master=zp_bench_voice.monitor source_name=zp_bench_mic \
    channels=1 channel_map=mono source_properties=device.description=Bench_microphone >/dev/null
  for _ in $(seq 1 50); do
    pactl set-default-source zp_bench_mic 2>/dev/null || true
    pactl info | grep -q '^Default Source: zp_bench_mic$' && break
    sleep 0.1
  done
  pactl info | grep -q '^Default Source: zp_bench_mic$' || { echo "no bench microphone on $kind"; exit 1; }
done

bin=build/dev/bench/native/ZPAudioCapture/ZPAudioCaptureRealStackBench
# Cost runs alternate between the servers; the output plays a tone and the
# microphone hears a voice meanwhile, from players that are not counted.
for run in $(seq 1 "$runs"); do
  for kind in "${servers[@]}"; do
    export PULSE_SERVER
    PULSE_SERVER=$(cat "$services/$kind/server")
    paplay -d zp_out "$services/tone.wav" & players+=($!)
    paplay -d zp_bench_voice "$services/voice.wav" & players+=($!)
    echo "== cost, $kind, run $run"
    ZP_BENCH_MIC=zp_bench_mic "$bin" cost "$seconds" | tee -a "$services/cost-$kind.txt"
    for pid in "${players[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    players=()
  done
done
for kind in "${servers[@]}"; do
  export PULSE_SERVER
  PULSE_SERVER=$(cat "$services/$kind/server")
  echo "== latency, $kind"
  "$bin" latency "$latency_runs" | tee "$services/latency-$kind.txt"
done

# Side by side: per server, each run's ratio of CPU and of wake-ups to the
# two parecord, and the latency median.
echo
printf '%-11s %-26s %-26s %s\n' server "CPU ratio (goal <= 1.2)" "wake-up ratio (goal <= 2)" \
  "latency median (goal <= 150 ms)"
for kind in "${servers[@]}"; do
  cpu=$(sed -n 's/.*s CPU, ratio \([0-9.]*\);.*/\1/p' "$services/cost-$kind.txt" | paste -sd ' ' -)
  wakes=$(sed -n 's/.*wake-ups ours.*, ratio \([0-9.]*\) .*/\1/p' "$services/cost-$kind.txt" | paste -sd ' ' -)
  median=$(sed -n 's/^latency, tone.*median \([0-9]*\) ms.*/\1/p' "$services/latency-$kind.txt")
  printf '%-11s %-26s %-26s %s\n' "$kind" "${cpu:-?}" "${wakes:-?}" "${median:-?} ms"
done
