#!/bin/sh
# Builds the packaged man page: the OPTIONS section exactly as the binary's
# --help-man prints it, inside the fuller page of the template.
# Usage: manpage.sh BINARY TEMPLATE OUTPUT.gz
set -eu
binary=$1 template=$2 output=$3

options=$("$binary" --help-man 2>/dev/null | sed -n '/^\.SH OPTIONS$/,$p')
case $options in
  '.SH OPTIONS'?*) ;;
  *) echo "manpage.sh: no OPTIONS section in $binary --help-man" >&2; exit 1 ;;
esac
marker='.\" OPTIONS'
grep -qxF "$marker" "$template" || { echo "manpage.sh: no '$marker' line in $template" >&2; exit 1; }

page=$(mktemp)
trap 'rm -f "$page"' EXIT
while IFS= read -r line; do
  if [ "$line" = "$marker" ]; then printf '%s\n' "$options"; else printf '%s\n' "$line"; fi
done < "$template" > "$page"
gzip -9n < "$page" > "$output"
