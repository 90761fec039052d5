#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the SVG icon sources to the PNG images of the resource collection. The size of
# each PNG is the width and height written in its SVG (128 for board and application
# icons, 64 for action icons). Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for svg in *.svg; do
  size=$(sed -n 's/.*<svg[^>]* width="\([0-9]*\)".*/\1/p' "$svg" | head -n 1)
  rsvg-convert -w "$size" -h "$size" -o "${svg%.svg}.png" "$svg"
done
