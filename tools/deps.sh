#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Idempotent and quiet: a machine that already has them all asks apt nothing.
set -euo pipefail

packages=(
  build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  protobuf-compiler libprotobuf-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libexpected-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libsystemd-dev
  libsoxr-dev libpulse-dev libglib2.0-dev libgtk-3-dev libxau-dev xvfb xauth
  pulseaudio pulseaudio-utils sox espeak-ng dbus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
