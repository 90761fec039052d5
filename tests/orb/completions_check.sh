#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash, zsh and fish completions of orb offer every command that `orb --help` lists and,
# for each command, every long option that `orb COMMAND --help` lists.
# Usage: completions_check.sh ORB SOURCE_DIR
set -euo pipefail
orb=$1
completions=$2/src/orb
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$completions/orb.zsh" "$scratch/_orb"

bash_candidates() { # WORDS...
  bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    source "$0/orb.bash"
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _orb orb "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' "$completions" "$@"
}

fish_candidates() { # LINE
  fish --no-config -c "source $completions/orb.fish; complete -C '$1'" | cut -f1
}

zsh_candidates() { # LINE
  timeout 60 zsh -f "$(dirname "$0")/zsh_complete.zsh" "$scratch" "$1"
}

failures=0
expect_all() { # WHAT EXPECTED CANDIDATES
  local missing
  missing=$(comm -23 <(sort -u <<< "$2") <(sort -u <<< "$3"))
  if [ -n "$missing" ]; then
    echo "$1 misses: $(echo $missing)"
    failures=$((failures + 1))
  fi
}

# The commands are the rows of the "Commands:" section (a description that goes on is
# indented further).
commands=$("$orb" --help | sed -n '/^Commands:/,/^$/p' | awk '/^  [^ ]/ { print $1 }')
[ -n "$commands" ] || { echo "no commands in orb --help"; exit 1; }
expect_all "bash: orb" "$commands" "$(bash_candidates orb '')"
expect_all "fish: orb" "$commands" "$(fish_candidates 'orb ')"
expect_all "zsh: orb" "$commands" "$(zsh_candidates 'orb ')"

for command in $commands; do
  [ "$command" = help ] && continue
  options=$("$orb" "$command" --help | grep -oE -- '(^|[ ,])--[a-z][a-z-]*' | tr -d ' ,' | sort -u)
  [ -n "$options" ] || { echo "no options in orb $command --help"; exit 1; }
  expect_all "bash: orb $command" "$options" "$(bash_candidates orb "$command" --)"
  expect_all "fish: orb $command" "$options" "$(fish_candidates "orb $command --")"
  expect_all "zsh: orb $command" "$options" "$(zsh_candidates "orb $command --")"
done

[ "$failures" -eq 0 ] || exit 1
echo "completions ok: $(echo $commands)"
