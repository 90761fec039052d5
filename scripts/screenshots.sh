#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the screenshots of the documentation into docs/: the updater window idle
# (orbflash-window.png) and uploading (orbflash-uploading.png), the log window
# (orbflash-log.png), the serial monitor across an upload (orbflash-serial.png), and an
# upload to all compatible boards, running and done (orbflash-upload-all.png,
# orbflash-upload-all-done.png). Runs offscreen on virtual boards; needs fonts-dejavu-core.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/screenshots}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBFLASH_BUILD_GUI=ON \
  >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target orbflash_screenshots
mkdir -p "$top/docs"
QT_QPA_PLATFORM=offscreen QT_QPA_FONTDIR=${QT_QPA_FONTDIR:-/usr/share/fonts/truetype/dejavu} \
  "$build/tests/orbflash/orbflash_screenshots" "$top/docs"
