#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source, header, script and build file of the repository names its licence with an
# SPDX line near its top. Test data, images and documents are not sources.
# Usage: spdx_check.sh SOURCE_DIR
set -euo pipefail
cd "$1"
if git rev-parse --git-dir > /dev/null 2>&1; then
  files=$(git ls-files --cached --others --exclude-standard)
else
  files=$(find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||')
fi

is_source() {
  case $1 in
  tests/data/* | tests/fuzz/corpus/*) return 1 ;;
  *.c | *.cc | *.h | *.h.in | *.cmake | *.cmake.in | *.pc.in | *.map | *.sh | *.py | *.bash | \
    *.zsh | *.fish | *.ui | *.qrc | *.scd | *.rules | *.desktop | *.supp | *.xml | \
    CMakeLists.txt | */CMakeLists.txt | .ci/run | debian/rules | .gitignore | .clang-format)
    return 0 ;;
  esac
  return 1
}

missing=0
while IFS= read -r file; do
  [ -f "$file" ] && is_source "$file" || continue
  if ! head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT'; then
    echo "no SPDX licence line: $file"
    missing=$((missing + 1))
  fi
done <<< "$files"
[ "$missing" -eq 0 ] || exit 1
echo "spdx ok"
