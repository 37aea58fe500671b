#!/bin/sh
# Builds the packaged zsh completion from the binary's --completion-script-zsh.
# That script is meant to be sourced: it defines the function and registers it with
# compdef. Installed in an fpath folder it is autoloaded instead, and compinit runs
# its body on the first Tab, which then only registered the function and completed
# nothing until the second Tab. The packaged file keeps the definition and ends by
# running it, the usual shape of an autoloaded completion.
# Usage: zsh-completion.sh BINARY OUTPUT
set -eu
binary=$1 output=$2

script=$("$binary" --completion-script-zsh 2>/dev/null)
name=$(printf '%s\n' "$script" | sed -n '1s/^#compdef \([^ ]*\)$/\1/p')
[ -n "$name" ] || { echo "zsh-completion.sh: no #compdef line" >&2; exit 1; }
fn=$(printf '%s\n' "$script" | sed -n 's/^\(_[A-Za-z0-9_]*\)() {$/\1/p')
[ -n "$fn" ] || { echo "zsh-completion.sh: no completion function" >&2; exit 1; }

{
  printf '#compdef %s\n# zsh completion for %s, autoloaded from fpath by compinit.\n' "$name" "$name"
  # The definition: from its first line to the first closing brace.
  printf '%s\n' "$script" | sed -n "/^$fn() {\$/,/^}\$/p"
  printf '%s "$@"\n' "$fn"
} > "$output"
