#!/usr/bin/env bash
# A private sound server for the real-stack tests, of one of the two kinds
# that desktops run, each in a folder of its own:
#
# - pulseaudio: a PulseAudio daemon with a null sink as the default output
#   and a virtual microphone (a source that reads the FIFO DIR/mic.fifo,
#   32-bit float mono at 48000 Hz) as the default input. The microphone is
#   deliberately not fed through a sink: the only sink is the output, so a
#   test can take the output away and see what is left.
# - pipewire: PipeWire, WirePlumber as its session manager and pipewire-pulse,
#   the PulseAudio protocol server of Debian 12's, Ubuntu's and Fedora's
#   desktops, with the same two devices: the output a null sink, the
#   microphone a virtual source (a null sink of the class Audio/Source/Virtual,
#   driven by its own clock) that tests feed through pw-cat.
#
# Nothing of the user's own sound server, devices or session bus is touched:
# each kind has its own runtime folder, and WirePlumber, which needs a session
# bus, gets one of its own and no hardware monitors.
#
#   eval "$(bash tools/sound-server.sh start DIR [pulseaudio|pipewire])"  # prints the exports
#   bash tools/sound-server.sh crash DIR   # the server dies as a crash ends it
#   bash tools/sound-server.sh stop DIR    # ends only what `start` started
#
# The exports: for pulseaudio PULSE_SERVER and ZP_SOUND_DIR (the folder);
# for pipewire ZP_PIPEWIRE_DIR. Each folder holds `kind` and `server` (the
# address to put in PULSE_SERVER), which the tests read.
set -euo pipefail

cmd=${1:?start, crash or stop}
dir=${2:?a folder of our own}
kind=${3:-}
if [ -z "$kind" ]; then
  kind=$(cat "$dir/kind" 2>/dev/null || echo pulseaudio)
fi

wait_for_server() {
  local server=$1 log=$2
  for _ in $(seq 1 100); do
    PULSE_SERVER=$server pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "sound server ($kind) did not start; its log:" >&2
  cat "$log" >&2 || true
  exit 1
}

# Ends the process whose id is in the file, and forgets it.
end_pid_file() {
  local file=$1 signal=${2:-TERM}
  [ -f "$file" ] || return 0
  local pid
  pid=$(cat "$file")
  kill "-$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$file"
}

running() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

start_pulseaudio() {
  mkdir -p "$dir/runtime" "$dir/home" "$dir/state"
  chmod 700 "$dir/runtime"
  # A daemon that was killed leaves its FIFOs, which a pipe source refuses.
  rm -f "$dir"/*.fifo
  cat >"$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/native
load-module module-null-sink sink_name=zp_out rate=48000 channels=2 sink_properties=device.description=Test_output
load-module module-pipe-source source_name=zp_mic file=$dir/mic.fifo format=float32le rate=48000 channels=1 source_properties=device.description=Test_microphone
set-default-sink zp_out
set-default-source zp_mic
PA
  (
    export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" XDG_STATE_HOME="$dir/state"
    pulseaudio -n -F "$dir/default.pa" --daemonize=no --exit-idle-time=-1 \
      --use-pid-file=no --disable-shm=no --realtime=no --high-priority=no \
      --log-target=file:"$dir/pulse.log" >/dev/null 2>&1 &
    echo $! >"$dir/pulse.pid"
  )
  local server="unix:$dir/runtime/native"
  echo "$server" >"$dir/server"
  wait_for_server "$server" "$dir/pulse.log"
  echo "export PULSE_SERVER='$server' ZP_SOUND_DIR='$dir' ZP_SOUND_PID='$(cat "$dir/pulse.pid")'"
}

start_pipewire() {
  mkdir -p "$dir/runtime" "$dir/home" "$dir/state" "$dir/config/wireplumber/main.lua.d" \
    "$dir/config/wireplumber/bluetooth.lua.d"
  chmod 700 "$dir/runtime"
  # No hardware: the session is made of our test devices alone.
  cat >"$dir/config/wireplumber/main.lua.d/99-zephandor-tests.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
LUA
  echo 'bluez_monitor.enabled = false' >"$dir/config/wireplumber/bluetooth.lua.d/99-zephandor-tests.lua"
  (
    export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" XDG_STATE_HOME="$dir/state" \
      XDG_CONFIG_HOME="$dir/config" PIPEWIRE_RUNTIME_DIR="$dir/runtime"
    unset PULSE_SERVER PIPEWIRE_REMOTE
    if ! running "$dir/bus.pid"; then
      dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
        3>"$dir/bus.address" 4>"$dir/bus.pid"
    fi
    export DBUS_SESSION_BUS_ADDRESS
    DBUS_SESSION_BUS_ADDRESS=$(cat "$dir/bus.address")
    if ! running "$dir/pipewire.pid"; then
      pipewire >>"$dir/pipewire.log" 2>&1 &
      echo $! >"$dir/pipewire.pid"
      for _ in $(seq 1 100); do [ -S "$dir/runtime/pipewire-0" ] && break; sleep 0.05; done
    fi
    # WirePlumber ends with the daemon it served.
    if ! running "$dir/wireplumber.pid"; then
      wireplumber >>"$dir/wireplumber.log" 2>&1 &
      echo $! >"$dir/wireplumber.pid"
    fi
    if ! running "$dir/pipewire-pulse.pid"; then
      pipewire-pulse >>"$dir/pipewire-pulse.log" 2>&1 &
      echo $! >"$dir/pipewire-pulse.pid"
    fi
  )
  local server="unix:$dir/runtime/pulse/native"
  echo "$server" >"$dir/server"
  wait_for_server "$server" "$dir/pipewire-pulse.log"
  # Every module loaded through pactl goes with the daemon: a start after a
  # crash makes the devices again.
  export PULSE_SERVER=$server
  if ! pactl list short sinks | grep -q zp_out; then
    pactl load-module module-null-sink sink_name=zp_out rate=48000 channels=2 \
      sink_properties=device.description=Test_output >/dev/null
  fi
  if ! pactl list short sources | grep -q 'zp_mic\s'; then
    pactl load-module module-null-sink sink_name=zp_mic media.class=Audio/Source/Virtual \
      rate=48000 channels=1 channel_map=mono >/dev/null
  fi
  # The session manager takes a moment to see new devices as defaults.
  for _ in $(seq 1 50); do
    pactl set-default-sink zp_out 2>/dev/null || true
    pactl set-default-source zp_mic 2>/dev/null || true
    if pactl info | grep -q '^Default Sink: zp_out$' && pactl info | grep -q '^Default Source: zp_mic$'; then
      break
    fi
    sleep 0.1
  done
  echo "export ZP_PIPEWIRE_DIR='$dir'"
}

case "$cmd" in
start)
  mkdir -p "$dir"
  echo "$kind" >"$dir/kind"
  case "$kind" in
  pulseaudio) start_pulseaudio ;;
  pipewire) start_pipewire ;;
  *) echo "unknown kind of sound server: $kind" >&2; exit 2 ;;
  esac
  ;;
crash)
  case "$kind" in
  pulseaudio) end_pid_file "$dir/pulse.pid" KILL ;;
  # The daemon dies; WirePlumber ends with it, and pipewire-pulse refuses
  # clients until a start brings the daemon back.
  pipewire)
    end_pid_file "$dir/pipewire.pid" KILL
    end_pid_file "$dir/wireplumber.pid"
    ;;
  esac
  ;;
stop)
  case "$kind" in
  pulseaudio) end_pid_file "$dir/pulse.pid" ;;
  pipewire)
    end_pid_file "$dir/pipewire-pulse.pid"
    end_pid_file "$dir/wireplumber.pid"
    end_pid_file "$dir/pipewire.pid"
    end_pid_file "$dir/bus.pid"
    ;;
  esac
  ;;
*)
  echo "usage: $0 start|crash|stop DIR [pulseaudio|pipewire]" >&2
  exit 2
  ;;
esac
