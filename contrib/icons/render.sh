#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the application icon's SVG source at the sizes of the icon theme that the window's
# resources do not hold already (128 is src/orbflash/icons/orbflash.png). Needs rsvg-convert
# (librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 32 48 64; do
  rsvg-convert -w "$size" -h "$size" -o "orbflash-$size.png" ../../src/orbflash/icons/orbflash.svg
done
