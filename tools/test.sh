#!/usr/bin/env bash
# The whole test run: packages, the g++ build and its tests, the ASan+UBSan
# build and its tests, the TSan build of the concurrent modules and the
# real-stack tests, and every fuzzer for a bounded time. Exits non-zero on the
# first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-60}

bash tools/deps.sh

# One style: a C++ file that differs from .clang-format fails the run.
git ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc' | xargs -0 clang-format --dry-run -Werror

# The services the real-stack tests need, private to this run: the two sound
# servers that desktops run (PulseAudio, and PipeWire with WirePlumber and
# pipewire-pulse), each with its test devices, and a virtual display. Only
# these processes are ended.
services=$(mktemp -d /tmp/zephandor-test.XXXXXX)
xvfb_pid=
stop_services() {
  if [ -n "${ctest_pid:-}" ]; then kill -- "-$ctest_pid" 2>/dev/null || true; wait "$ctest_pid" 2>/dev/null || true; fi
  bash tools/sound-server.sh stop "$services/sound" || true
  bash tools/sound-server.sh stop "$services/pipewire" || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$services"
}
trap stop_services EXIT
eval "$(bash tools/sound-server.sh start "$services/sound" pulseaudio)"
eval "$(bash tools/sound-server.sh start "$services/pipewire" pipewire)"
# PulseAudio is every test's server; the capture's real-stack tests run once
# on each (tests/support/SoundServer.hpp).
export PULSE_SERVER ZP_SOUND_DIR ZP_PIPEWIRE_DIR
# -noreset: without it the server starts over each time its last client
# leaves, which between two test processes is nearly always: it compiles its
# keymap again (a run of xkbcomp) and loads its fonts again, the next test's
# connection waits for all of that, however long it takes on a loaded
# machine, and one that comes in just as the server begins is dropped.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$services/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$services/display" ] && break; sleep 0.1; done
[ -s "$services/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(cat "$services/display")"
# The sound server and the display are ours; no desktop session's bus is used.
unset WAYLAND_DISPLAY
# Whatever the code under test writes to the user's folders (log files) lands
# in this run's own, not in the home folder.
export XDG_STATE_HOME="$services/state" XDG_CONFIG_HOME="$services/config" XDG_DATA_HOME="$services/data"
export XDG_CACHE_HOME="$services/cache"
mkdir -p "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
# The web engine under Xvfb: software GL draws composited pages black, and no
# accessibility bus is wanted.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1

step() { printf '\n==== %s (at %ds)\n' "$*" "$SECONDS"; }

# Every ctest run's summary is added up into one closing line.
total_passed=0
total_failed=0
count_summary() {
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1 || true)
  if [ -n "$summary" ]; then
    local failed_n all_n
    failed_n=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    all_n=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
    total_passed=$((total_passed + all_n - failed_n))
    total_failed=$((total_failed + failed_n))
  fi
}

# A tree's tests run while the next tree builds: most of their time is spent
# waiting on the sound server, the display and their own deadlines, and the
# build is niced so that they keep the processor when they need it. Only one
# ctest run is ever in flight, since the real-stack tests share one sound
# server. Each run has a session bus of its own, ended with it (the shell's
# single-instance tests need one; no desktop session's bus is used).
ctest_pid=
ctest_log=
start_ctest() {
  ctest_log="$services/ctest-$1.log"
  local preset=$1
  shift
  # A session of its own, so that an early end of this script can end the
  # whole run, its tests' children included.
  setsid dbus-run-session -- ctest --preset "$preset" "$@" >"$ctest_log" 2>&1 &
  ctest_pid=$!
}
finish_ctest() {
  [ -n "$ctest_pid" ] || return 0
  local rc=0
  wait "$ctest_pid" || rc=$?
  ctest_pid=
  cat "$ctest_log"
  count_summary "$ctest_log"
  return "$rc"
}
build_tree() {
  cmake --preset "$1" >/dev/null
  nice -n 10 cmake --build --preset "$1" ${2:+--target "$2"}
}

step "build: dev"
build_tree dev
start_ctest dev --no-tests=error
step "build: asan (the dev tests run meanwhile)"
build_tree asan
step "tests: dev"
finish_ctest
start_ctest asan --no-tests=error
step "build: tsan, the concurrent modules and the real stack (the asan tests run meanwhile)"
build_tree tsan zp_tsan_tests
step "tests: asan"
finish_ctest
step "tests: tsan"
start_ctest tsan --no-tests=ignore
finish_ctest

step "fuzz: ${FUZZ_SECONDS}s each"
corpus_root="$services/fuzz"
mkdir -p "$corpus_root"
pids=()
while read -r fuzzer; do
  [ -n "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  mkdir -p "$corpus_root/$name"
  "$fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$corpus_root/$name/" "$corpus_root/$name" \
    >"$corpus_root/$name.log" 2>&1 &
  pids+=("$!:$name")
done < build/asan/fuzzers.txt
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*} name=${entry#*:}
  if wait "$pid"; then
    total_passed=$((total_passed + 1))
    echo "$name: $(grep -E '^Done [0-9]+ runs' "$corpus_root/$name.log" || echo done)"
  else
    echo "$name FAILED:"; tail -n 40 "$corpus_root/$name.log"; failed=1
    total_failed=$((total_failed + 1))
  fi
done
[ "$failed" -eq 0 ] || { echo "$total_passed passed, $total_failed failed"; exit 1; }
step "all tests passed (ctest cases and fuzzers)"
echo "$total_passed passed, $total_failed failed"
