# SPDX-License-Identifier: MIT
# Prints, one a line, the candidates that zsh's completion offers for a command line: the
# line is typed into an interactive zsh on a pseudo-terminal and followed by a TAB; every
# candidate that a completion function adds is printed, then a marker ends the reading.
# Usage: zsh -f zsh_complete.zsh FPATH_DIR LINE
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1= PROMPT= RPROMPT=; fpath=($1 \$fpath); autoload -U compinit; compinit -u -D"
zpty -w z "zstyle ':completion:*' list-grouped false; zstyle ':completion:*' insert-tab false"
zpty -w z "zstyle ':completion:*' menu no; zstyle ':completion:*' format ''"
zpty -w z 'compadd() { local -a a; builtin compadd -O a "$@"; print -rl -- "<cand>"${^a} >&2; builtin compadd "$@" }'
zpty -w z "exec 2>&1; print -r -- '<ready>'"
zpty -r z line '*<ready>*'
zpty -n -w z "$2"$'\t'
zpty -w z $'\C-u'"print -r -- '<done>'"
out=""
while zpty -r z line; do
  out+=$line
  [[ $line == *'<done>'* ]] && break
done
print -r -- "$out" | grep -ao '<cand>[^<]*' | sed 's/<cand>//' | tr -d '\r'
zpty -d z
