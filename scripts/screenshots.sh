#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the screenshots of the documentation into docs/: the updater window idle
# (orbflash-window.png) and uploading (orbflash-uploading.png), the log window
# (orbflash-log.png), the serial monitor across an upload (orbflash-serial.png), and an
# upload to all compatible boards, running and done (orbflash-upload-all.png,
# orbflash-upload-all-done.png), and the window, an upload and the done panel again at
# 144 dpi (*-144dpi.png) and with a dark palette (*-dark.png). Runs offscreen on virtual
# boards; needs fonts-dejavu-core.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/screenshots}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBFLASH_BUILD_GUI=ON \
  >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target orbflash_screenshots
mkdir -p "$top/docs"
# The settings of the user running this stay out of the pictures (and untouched).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
shoot() {
  XDG_CONFIG_HOME="$scratch/config-$1" QT_QPA_PLATFORM=offscreen \
    QT_QPA_FONTDIR=${QT_QPA_FONTDIR:-/usr/share/fonts/truetype/dejavu} \
    "$build/tests/orbflash/orbflash_screenshots" "${@:2}"
}
shoot default "$top/docs"
# The window at 144 dpi and with a dark palette.
mkdir -p "$scratch/hidpi" "$scratch/dark"
QT_FONT_DPI=144 shoot hidpi "$scratch/hidpi"
shoot dark "$scratch/dark" dark
for name in window uploading upload-all-done; do
  cp "$scratch/hidpi/orbflash-$name.png" "$top/docs/orbflash-$name-144dpi.png"
  cp "$scratch/dark/orbflash-$name.png" "$top/docs/orbflash-$name-dark.png"
done
