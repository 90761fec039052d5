#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages twice and checks them: the two builds give the same bytes,
# lintian reports no error or warning, every program and library passes hardening-check,
# and the packages install, work, upgrade the old single package and purge cleanly
# (tests/deb_check.sh, as root). The packages of the first build stay in OUT.
# Usage: check-packages.sh OUT
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$1

bash "$top/scripts/build-deb.sh" "$out" > /dev/null
first=$out/first
rm -rf "$first" && mkdir -p "$first"
cp "$out"/*.deb "$first"/
# The second build runs in the same folder, as the first did.
bash "$top/scripts/build-deb.sh" "$out" > /dev/null
different=0
for deb in "$first"/*.deb; do
  if ! cmp -s "$deb" "$out/$(basename "$deb")"; then
    echo "not reproducible: $(basename "$deb")"
    different=1
  fi
done
[ "$different" -eq 0 ] || exit 1
echo "reproducible: $(ls "$first" | wc -l) packages, the same bytes twice"

lintian -EvIL +pedantic --fail-on error,warning "$out"/*.changes | tee "$out/lintian.log"
echo "lintian: no error, no warning"

unpacked=$out/unpacked
rm -rf "$unpacked" && mkdir -p "$unpacked"
for deb in "$out"/*.deb; do
  case $deb in *-dbgsym_*) continue ;; esac
  dpkg-deb -x "$deb" "$unpacked"
done
# Control-flow protection is not asked for: this release's C library start files carry no
# CET marking, so no program linked here gets it (the distribution's own neither).
failed=0
while IFS= read -r -d '' file; do
  if file -b "$file" | grep '^ELF' > /dev/null; then
    hardening-check --quiet --nocfprotection "$file" || failed=1
  fi
done < <(find "$unpacked" -type f -print0)
[ "$failed" -eq 0 ] || { echo "hardening-check failed"; exit 1; }
echo "hardening-check: every program and library passes"

bash "$top/tests/deb_check.sh" "$out" "$top"
