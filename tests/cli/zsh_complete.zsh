#!/usr/bin/zsh -f
# Completes one command line in a real interactive zsh, under compinit, and prints each match on a line of
# its own. Usage: zsh_complete.zsh FUNCTION_DIR WORKDIR 'command line'
zmodload zsh/zpty || exit 3
zpty z zsh -f -i
zpty -w z "PS1=; cd ${(q)2} && fpath=(${(q)1} \$fpath) && autoload -Uz compinit && compinit -u -D"
# Every match that reaches the list goes through compadd: print it between markers built at run time, so
# that the terminal's echo of these lines never looks like one. Calls that only collect (-O, -A, -D) pass.
zpty -w z 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits; builtin compadd -A hits "$@"; local hit
  for hit in $hits; do print -r -- "<""<M>"">$hit"; done
  builtin compadd "$@"
}'
zpty -w z 'finished() { print -r -- "<""<END>"">"; exit }; comppostfuncs=(finished); bindkey "^I" complete-word'
zpty -w -n z "$3"$'\t'
while zpty -r z line; do
  line=${line%$'\r'*}
  [[ $line == *'<<END>>'* ]] && break
  [[ $line == *'<<M>>'* ]] && print -r -- "${line#*<<M>>}"
done
zpty -d z
