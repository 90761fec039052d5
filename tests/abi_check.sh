#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares a built shared library with the stored description of its released interface
# (abidw's XML in tests/data/abi): an incompatible change (a function or variable removed, a
# type changed in a way that breaks callers) fails unless the SONAME changed too. Added
# functions are compatible.
# Usage: abi_check.sh LIBRARY BASELINE PUBLIC_HEADER_DIR...
set -euo pipefail
lib=$1
baseline=$2
shift 2
headers=()
for dir in "$@"; do headers+=(--headers-dir2 "$dir"); done

old_soname=$(sed -n "s/.*<abi-corpus .*soname='\([^']*\)'.*/\1/p" "$baseline" | head -n 1)
new_soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
if [ -n "$old_soname" ] && [ "$old_soname" != "$new_soname" ]; then
  echo "abi: SONAME $old_soname became $new_soname: a new interface, nothing to compare"
  exit 0
fi

set +e
report=$(abidiff --drop-private-types "${headers[@]}" "$baseline" "$lib" 2>&1)
status=$?
set -e
# abidiff's status is a bit mask: 1 error, 2 usage, 4 changes, 8 incompatible changes.
if [ $((status & 3)) -ne 0 ]; then
  echo "$report"
  echo "abi: abidiff failed ($status)"
  exit 1
fi
if [ $((status & 8)) -ne 0 ]; then
  echo "$report"
  echo "abi: $new_soname changed incompatibly; bump the SONAME or keep the interface"
  exit 1
fi
[ $((status & 4)) -eq 0 ] || echo "$report"
echo "abi ok: $new_soname"
