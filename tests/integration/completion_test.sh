#!/usr/bin/env bash
# The shell completions as an operator meets them: an interactive bash (with
# bash-completion, which finds the script by the command's name) and an interactive
# zsh (with compinit, which finds it in fpath), each in a pseudo-terminal, get a
# line typed with a Tab; the line is then run as 'echo RAN"": <line>', so its
# output shows what the Tab made of it. Option names complete; so do file names
# for --config.file (a word of its own, or after "=") and for "@" files; the
# values of durations and numbers are left to the user.
# Usage: completion_test.sh BINARY BASH_COMPLETION ZSH_COMPLETION
set -euo pipefail
binary=${1:?usage: completion_test.sh BINARY BASH_COMPLETION ZSH_COMPLETION}
bash_file=${2:?} zsh_file=${3:?}
fail() { echo "FAIL: $*" >&2; exit 1; }
bash_completion=/usr/share/bash-completion/bash_completion
[ -r "$bash_completion" ] || fail "bash-completion is not installed (scripts/install-deps test)"
command -v zsh >/dev/null || fail "zsh is not installed (scripts/install-deps test)"

scratch=$(mktemp -d /tmp/vemora-completion.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# The installed layout, and files to complete.
mkdir -p "$scratch/usr/bin" "$scratch/usr/share/bash-completion/completions" \
  "$scratch/usr/share/zsh/vendor-completions" "$scratch/etc/zev-exporter" \
  "$scratch/etc/default" "$scratch/home"
ln -s "$(realpath "$binary")" "$scratch/usr/bin/vemora_exporter"
cp "$bash_file" "$scratch/usr/share/bash-completion/completions/vemora_exporter"
cp "$zsh_file" "$scratch/usr/share/zsh/vendor-completions/_vemora_exporter"
touch "$scratch/etc/zev-exporter/vemora-exporter.yaml" "$scratch/etc/default/vemora_exporter"
cat > "$scratch/home/.bashrc" <<EOF
export XDG_DATA_DIRS=$scratch/usr/share:/usr/share
source $bash_completion
PS1='$ '
EOF
cat > "$scratch/home/.zshrc" <<EOF
fpath=($scratch/usr/share/zsh/vendor-completions \$fpath)
autoload -Uz compinit; compinit -D; bindkey -e; PS1='%% '
EOF

# complete SHELL LINE: what the line is after a Tab.
complete() {
  local shell=(zsh -i)
  [ "$1" = bash ] && shell=(bash --rcfile "$scratch/home/.bashrc" -i)
  zsh -f -c '
    zmodload zsh/zpty
    home=$1 path_=$2 line=$3; shift 3
    zpty sh env -i HOME=$home ZDOTDIR=$home TERM=dumb PATH=$path_ "$@"
    zpty -w -n sh "$line"$'"'\t'"'
    sleep 1
    zpty -w -n sh $'"'\C-aecho RAN\"\": \C-e\n'"'
    out=
    for i in {1..100}; do
      zpty -r -t sh chunk && out+=$chunk || sleep 0.1
      [[ ${out//$'"'\r'"'/} == *RAN:\ *$'"'\n'"'* ]] && break
    done
    zpty -d sh
    for l in ${(f)${out//$'"'\r'"'/}}; do
      [[ $l == *RAN:\ * ]] && print -r -- "${l#*RAN: }"
    done' _ "$scratch/home" "$scratch/usr/bin:/usr/bin:/bin" "$2" "${shell[@]}"
}

etc=$scratch/etc
# line, then what bash and zsh make of it (bash shows a folder with its slash; zsh
# drops the slash it added when the line is edited on).
cases=(
  "vemora_exporter --con"
  "vemora_exporter --config.file"
  "vemora_exporter --config.file"
  "vemora_exporter --config.file $etc/zev"
  "vemora_exporter --config.file $etc/zev-exporter/"
  "vemora_exporter --config.file $etc/zev-exporter"
  "vemora_exporter --config.file $etc/zev-exporter/vemora-exp"
  "vemora_exporter --config.file $etc/zev-exporter/vemora-exporter.yaml"
  "vemora_exporter --config.file $etc/zev-exporter/vemora-exporter.yaml"
  "vemora_exporter --config.file=$etc/zev"
  "vemora_exporter --config.file=$etc/zev-exporter/"
  "vemora_exporter --config.file=$etc/zev-exporter"
  "vemora_exporter @$etc/def"
  "vemora_exporter @$etc/default/"
  "vemora_exporter @$etc/default"
  "vemora_exporter --rate_limit_interval "
  "vemora_exporter --rate_limit_interval"
  "vemora_exporter --rate_limit_interval"
  "vemora_exporter --rate_limit_size="
  "vemora_exporter --rate_limit_size="
  "vemora_exporter --rate_limit_size="
)
for ((i = 0; i < ${#cases[@]}; i += 3)); do
  line=${cases[i]}
  for shell in bash zsh; do
    want=${cases[i + 1]}
    [ "$shell" = zsh ] && want=${cases[i + 2]}
    got=$(complete "$shell" "$line")
    [ "$got" = "$want" ] || fail "$shell completed '$line<Tab>' to '$got', not '$want'"
    echo "$shell: '$line<Tab>' -> '$got'"
  done
done
echo "completion: ok"
