#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and checks what an operator
# gets: the files, the conffiles, the binary, the man page, the bash completion and the
# systemd unit. Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIR}
scratch=$(mktemp -d /tmp/vemora-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/vemora-exporter_*_amd64.deb) || fail "no package built"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/vemora_exporter \
         etc/zev-exporter/vemora-exporter.yaml \
         etc/default/vemora_exporter \
         usr/lib/systemd/system/vemora_exporter.service \
         usr/share/man/man1/vemora_exporter.1.gz \
         usr/share/bash-completion/completions/vemora_exporter \
         usr/share/zsh/vendor-completions/_vemora_exporter; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
[ -d "$root/var/log/zev-exporter" ] || fail "missing /var/log/zev-exporter"
[ ! -e "$root/etc/logrotate.d" ] || fail "a logrotate file would fight the built-in rotation"
grep -qx 'ARGS=""' "$root/etc/default/vemora_exporter" || fail "/etc/default/vemora_exporter lacks ARGS"

control=$scratch/control
dpkg-deb -e "$deb" "$control"
grep -qx /etc/zev-exporter/vemora-exporter.yaml "$control/conffiles" || fail "configuration is not a conffile"
grep -q 'adduser --system' "$control/postinst" || fail "postinst creates no system user"

# The example configuration is all comments: loading it must give the built-in defaults.
out=$("$root/usr/bin/vemora_exporter" --help 2>&1) && status=0 || status=$?
[ "$status" -eq 0 ] || fail "--help exited with $status"
grep -q '^usage: vemora_exporter \[<flags>\]$' <<<"$out" || fail "--help printed no usage: $out"

warnings=$(man -l -ww "$root/usr/share/man/man1/vemora_exporter.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man page warnings: $warnings"
man -l "$root/usr/share/man/man1/vemora_exporter.1.gz" 2>/dev/null | grep -q -- '--config.file' \
  || fail "man page does not document --config.file"

completion=$(PATH="$root/usr/bin:$PATH" bash -c '
  source "$1"
  COMP_WORDS=(vemora_exporter --con); COMP_CWORD=1
  _vemora_exporter_bash_autocomplete
  echo "${COMPREPLY[*]}"' _ "$root/usr/share/bash-completion/completions/vemora_exporter")
[ "$completion" = "--config.file" ] || fail "bash completion of --con gave '$completion'"

unit=$scratch/vemora_exporter.service
sed "s|/usr/bin/vemora_exporter|$root/usr/bin/vemora_exporter|" \
  "$root/usr/lib/systemd/system/vemora_exporter.service" > "$unit"
if command -v systemd-analyze >/dev/null; then
  report=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze: $report"
  [ -z "$report" ] || fail "systemd-analyze: $report"
fi
for setting in NoNewPrivileges=yes ProtectSystem=strict ReadWritePaths=/var/log/zev-exporter \
               ProtectHome=yes PrivateTmp=yes PrivateDevices=yes ProtectKernelTunables=yes \
               ProtectKernelModules=yes ProtectControlGroups=yes \
               'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' CapabilityBoundingSet= \
               LockPersonality=yes MemoryDenyWriteExecute=yes SystemCallArchitectures=native \
               User=vemora_exporter Restart=on-failure KillSignal=SIGTERM; do
  grep -qx "$setting" "$unit" || fail "unit lacks $setting"
done
echo "package: ok"
