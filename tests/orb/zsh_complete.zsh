# SPDX-License-Identifier: MIT
# Prints, one a line, the candidates that zsh's completion offers for a command line: the
# line is typed into an interactive zsh on a pseudo-terminal and followed by a TAB; every
# candidate that a completion function adds is printed, and a marker printed after the
# completion has run ends the reading.
# Usage: zsh -f zsh_complete.zsh FPATH_DIR LINE
zmodload zsh/zpty
zpty z zsh -f -i
# The terminal must not echo what is typed: the markers below are written so that their
# typed form ('<'ready'>') differs from their output form (<ready>) all the same.
zpty -w z "stty -echo"
zpty -w z "PS1= PROMPT= RPROMPT=; fpath=($1 \$fpath); autoload -U compinit; compinit -u -D"
zpty -w z "zstyle ':completion:*' list-grouped false; zstyle ':completion:*' insert-tab false"
zpty -w z "zstyle ':completion:*' menu no; zstyle ':completion:*' format ''"
# No listing: a long list would stop at "do you wish to see all N possibilities?".
zpty -w z "unsetopt auto_list auto_menu list_ambiguous; setopt no_beep"
zpty -w z 'compadd() { local -a a; builtin compadd -O a "$@"; print -rl -- "<""cand>"${^a} >&2; builtin compadd "$@" }'
zpty -w z '_capture_end() { print -r -- "<""eoc>" >&2 }'
zpty -w z '_capture_complete() { comppostfuncs=(_capture_end); _main_complete }'
zpty -w z 'zle -C capture-complete complete-word _capture_complete; bindkey "^I" capture-complete'
zpty -w z "exec 2>&1; print -r -- '<'ready'>'"
zpty -r z line '*<ready>*'
zpty -n -w z "$2"$'\t'
out=""
while zpty -r z line; do
  out+=$line
  [[ $line == *'<eoc>'* ]] && break
done
zpty -w z $'\C-u'
print -r -- "$out" | grep -ao '<cand>[^<]*' | sed 's/<cand>//' | tr -d '\r'
zpty -d z
