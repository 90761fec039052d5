#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes debian/libkel0.symbols and debian/liborb0.symbols from the libraries of a package
# build (scripts/build-deb.sh), keeping the version at which each symbol appeared and giving
# new symbols the upstream version being built. Run it after adding to the public interface;
# the package build then checks the libraries against these files.
#   scripts/update-symbols.sh [OUT]     (the folder given to build-deb.sh, default build/deb)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/deb}
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
upstream=${version%-*}
for package in libkel0 liborb0; do
  tree=$(mktemp -d)
  dpkg-deb -x "$(ls "$out"/"$package"_*.deb)" "$tree"
  old=$top/debian/$package.symbols
  [ -f "$old" ] || old=/dev/null
  dpkg-gensymbols -q -p"$package" -P"$tree" -v"$upstream" -I"$old" -O"$top/debian/$package.symbols" -c0
  rm -rf "$tree"
done
