#!/usr/bin/env bash
# Runs Zephandor on this desktop from the checkout:
#   - installs what is missing (tools/deps.sh) and builds the development build;
#   - serves the development front end (tools/devfrontend) on 127.0.0.1:5173;
#   - installs the desktop entry that makes zephandor:// links open the
#     application (for this user only, under $XDG_DATA_HOME/applications);
#   - starts the application on this display, on this sound server.
# Ctrl-C ends the application and the front-end server.
#
#   bash tools/run.sh [zephandor://...]
#
# ZP_BUILD_JOBS sets the build's parallel jobs (default 3).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
say() { echo "run.sh: $*" >&2; }

bash tools/deps.sh

# What the application needs of the desktop, checked before the build so that
# a missing piece is said at once.
if [ -z "${DISPLAY:-}" ]; then
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    say "no X display: the application runs on X11, and this Wayland session offers no XWayland (DISPLAY is not set)"
  else
    say "no display: run this from a desktop session (DISPLAY is not set)"
  fi
  exit 1
fi
if ! pactl info >/dev/null 2>&1; then
  say "no sound server: 'pactl info' reaches none (start PulseAudio or PipeWire's pulse server)"
  exit 1
fi

[ -f build/dev/build.ninja ] || cmake --preset dev
cmake --build --preset dev -j"${ZP_BUILD_JOBS:-3}" --target zephandor
program="$root/build/dev/main/zephandor"

# The front end: the development build loads it from 127.0.0.1:5173.
if python3 - <<'PY'
import socket, sys
s = socket.socket()
try:
    s.connect(("127.0.0.1", 5173))
except OSError:
    sys.exit(1)
PY
then
  say "127.0.0.1:5173 is taken by another program; stop it first (the application loads its page from there)"
  exit 1
fi

server_pid=""
app_pid=""
cleanup() {
  trap - INT TERM EXIT
  # Only what this script started.
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

python3 tools/devfrontend/serve.py --http 127.0.0.1:5173 >/dev/null &
server_pid=$!
for _ in $(seq 1 50); do
  python3 -c 'import socket; socket.create_connection(("127.0.0.1", 5173), 0.2)' 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { say "the front-end server did not start"; exit 1; }
  sleep 0.1
done

# zephandor:// links: the desktop starts the program with the link, or, when
# it runs already, the new launch hands the link to it.
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$applications"
sed "s|@PROGRAM@|$program|" tools/zephandor.desktop.in >"$applications/zephandor.desktop"
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default zephandor.desktop x-scheme-handler/zephandor
else
  gio mime x-scheme-handler/zephandor zephandor.desktop >/dev/null
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$applications" || true
fi

say "Zephandor runs on display $DISPLAY with the front end on http://127.0.0.1:5173 (Ctrl-C ends both)"
say "links such as zephandor://meeting/42 now open in it: gio open zephandor://meeting/42"
"$program" "$@" &
app_pid=$!
status=0
wait "$app_pid" || status=$?
app_pid=""
exit "$status"
