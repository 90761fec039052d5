#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target of a fuzz build for a bounded time, seeded from its corpus.
# Usage: fuzz.sh BUILD_DIR SECONDS. Fails on any crash, leak or sanitizer report.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
top=$(cd "$(dirname "$0")/.." && pwd)
status=0
for target in "$build"/tests/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds=$top/tests/fuzz/corpus/${name%_fuzz}
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "fuzzing $name for ${seconds}s"
  if ! (cd "$work" && "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -print_final_stats=1 "$work" > "$work/log" 2>&1); then
    tail -n 60 "$work/log"
    status=1
  else
    grep -E 'stat::number_of_executed_units' "$work/log" || true
  fi
  rm -rf "$work"
done
exit $status
