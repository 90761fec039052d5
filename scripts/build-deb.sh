#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages of Orbflash with dpkg-buildpackage (debhelper, debian/) and
# prints the path of each package it made, one a line. The build runs in a copy of the
# checkout's files (tracked ones and new ones that git does not ignore) in OUT/src, so that
# the checkout stays clean and the packages land in OUT/src's parent folder of the copy. The
# time stamps inside the packages come from the last commit (SOURCE_DATE_EPOCH), so that two
# builds of one commit in the same OUT give the same bytes.
#
#   scripts/build-deb.sh [OUT]     (default build/deb in the checkout)
#   sudo apt-get install ./build/deb/orb_*.deb ./build/deb/lib*0_*.deb
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/build/deb}" && cd "${1:-$top/build/deb}" && pwd)
src=$out/src/orbflash

rm -rf "$out/src" "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$src"
cd "$top"
if git rev-parse --git-dir > /dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -C "$src" -xf -
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
fi

jobs=$(nproc)
# Progress on standard error: standard output is the list of packages alone.
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
  dpkg-buildpackage -us -uc -b > "$out/build.log" 2>&1) ||
  { tail -n 60 "$out/build.log" >&2; exit 1; }
mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out"/
ls "$out"/*.deb
