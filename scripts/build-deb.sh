#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package of Orbflash (window, orb, libraries, udev rules, desktop files,
# man pages) and prints its path. The build tree is configured for the /usr prefix; an
# existing tree keeps its other settings.
#
#   scripts/build-deb.sh [BUILD_DIR]     (default build/deb in the checkout)
#   sudo apt-get install ./build/deb/orbflash_*.deb
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/deb}

if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr > /dev/null
else
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DORBFLASH_BUILD_TESTS=OFF > /dev/null
fi
# Progress on standard error: standard output is the package's path alone.
cmake --build "$build" -j "$(nproc)" >&2
(cd "$build" && cpack -G DEB > cpack.log) || { cat "$build/cpack.log" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
ls "$build"/orbflash_"$version"_*.deb
