#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds Orbflash and opens it. With no Teensy board on the bus
# (and ORBKIT_VIRTUAL_BOARDS unset) it starts on virtual boards, so it can be tried at once.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

build=${BUILD_DIR:-$top/build/run}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBFLASH_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target orbflash

has_board() {
  local dev
  for dev in /sys/bus/usb/devices/*/idVendor; do
    [ -r "$dev" ] && [ "$(cat "$dev")" = "16c0" ] && return 0
  done
  return 1
}

if [ -z "${ORBKIT_VIRTUAL_BOARDS+x}" ] && ! has_board; then
  export ORBKIT_VIRTUAL_BOARDS="teensy3.2,program=hello;teensylc,shape=bootloader"
  echo "No board found: starting on virtual boards ($ORBKIT_VIRTUAL_BOARDS)."
  echo "Example firmware files to upload: $top/contrib/examples/"
fi
exec "$build/src/orbflash/orbflash" "$@"
