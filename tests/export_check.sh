#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the dynamic symbols of a shared library against its public headers, both ways: every
# symbol it exports is declared in a header of HEADER_DIR, and every function or object that
# those headers mark with MACRO (KEL_API, ORB_API) is exported.
# Usage: export_check.sh LIBRARY HEADER_DIR MACRO
set -euo pipefail
library=$1
header_dir=$2
macro=$3

exported=$(nm -D --defined-only "$library" | awk '{ sub(/@.*/, "", $3); print $3 }' | sort -u)
test -n "$exported" || { echo "$library exports nothing"; exit 1; }
# Identifiers of the public headers, and the names declared on lines marked with the macro
# (the identifier just before the first '(' or '[', or before ';' for an object).
identifiers=$(cat "$header_dir"/*.h | grep -oE '\b[A-Za-z_][A-Za-z0-9_]*\b' | sort -u)
marked=$(grep -hv "^#" "$header_dir"/*.h | tr '\n' ' ' | grep -oE "\b$macro\b[^;{]*[;{]" |
  sed -E 's/\(.*//; s/\[.*//; s/[;{].*//' | grep -oE '[A-Za-z_][A-Za-z0-9_]*$' | sort -u)

status=0
stray=$(comm -23 <(echo "$exported") <(echo "$identifiers"))
if [ -n "$stray" ]; then
  echo "Exported by $(basename "$library") but declared in no public header:"
  echo "$stray" | sed 's/^/  /'
  status=1
fi
missing=$(comm -13 <(echo "$exported") <(echo "$marked"))
if [ -n "$missing" ]; then
  echo "Marked $macro in the public headers but not exported by $(basename "$library"):"
  echo "$missing" | sed 's/^/  /'
  status=1
fi
[ "$status" -ne 0 ] || echo "$(basename "$library"): $(echo "$exported" | wc -l) symbols, all public"
exit "$status"
