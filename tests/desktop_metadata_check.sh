#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The desktop entry and the AppStream metadata (as configured in the build tree) validate
# without errors or warnings.
# Usage: desktop_metadata_check.sh DESKTOP_FILE METAINFO...
set -euo pipefail
desktop=$1
shift
status=0
report=$(desktop-file-validate "$desktop" 2>&1) || status=1
[ -z "$report" ] || { echo "$report"; status=1; }
for metainfo in "$@"; do
  # --no-net: the screenshots' addresses are not fetched (the machine may be offline).
  report=$(appstreamcli validate --pedantic --no-net "$metainfo" 2>&1) || status=1
  echo "$report"
  if grep -qE '^(E|W):' <<< "$report"; then status=1; fi
done
exit $status
