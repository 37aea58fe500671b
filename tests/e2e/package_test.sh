#!/usr/bin/env bash
# Builds the Debian package and checks what Debian's tools and an operator see: lintian,
# the control fields, the files, the man page (whatis), the bash and zsh completions, the
# systemd unit (verify, security exposure) and, installed into a throw-away overlay of
# this system, the maintainer scripts' handling of the service user, the log folder and
# the unit's enabled state. Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIR}
scratch=$(mktemp -d /tmp/vemora-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/vemora-exporter_*_amd64.deb) || fail "no package built"

# lintian: no error and no warning. What remains is overridden, with the reason, in
# /usr/share/lintian/overrides/vemora-exporter of the package.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps)"
lint=$(lintian --fail-on error,warning "$deb" 2>"$scratch/lintian.err") \
  || fail "lintian: $lint $(cat "$scratch/lintian.err")"
[ -z "$lint" ] || fail "lintian: $lint"
echo "lintian: no error, no warning"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/vemora_exporter \
         etc/zev-exporter/vemora-exporter.yaml \
         etc/default/vemora_exporter \
         lib/systemd/system/vemora_exporter.service \
         usr/share/man/man1/vemora_exporter.1.gz \
         usr/share/bash-completion/completions/vemora_exporter \
         usr/share/zsh/vendor-completions/_vemora_exporter \
         usr/share/doc/vemora-exporter/copyright \
         usr/share/doc/vemora-exporter/changelog.gz; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
[ -d "$root/var/log/zev-exporter" ] || fail "missing /var/log/zev-exporter"
[ ! -e "$root/etc/logrotate.d" ] || fail "a logrotate file would fight the built-in rotation"
grep -qx 'ARGS=""' "$root/etc/default/vemora_exporter" || fail "/etc/default/vemora_exporter lacks ARGS"
# Packaged installs log to the journal: the configuration empties log.log_path.
grep -qx '  log_path: ""' "$root/etc/zev-exporter/vemora-exporter.yaml" \
  || fail "the packaged configuration does not send the log to the journal"

control=$scratch/control
dpkg-deb -e "$deb" "$control"
grep -qx /etc/zev-exporter/vemora-exporter.yaml "$control/conffiles" || fail "configuration is not a conffile"
grep -qx /etc/default/vemora_exporter "$control/conffiles" || fail "/etc/default file is not a conffile"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in 'libc6 (>= ' 'libstdc++6 (>= ' 'libcurl4 (>= ' adduser ca-certificates; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ && $maintainer != *localhost* ]] \
  || fail "Maintainer is no contact address: $maintainer"
description=$(dpkg-deb -f "$deb" Description)
[ "$(wc -l <<<"$description")" -ge 4 ] || fail "no extended description: $description"

out=$("$root/usr/bin/vemora_exporter" --help 2>&1) && status=0 || status=$?
[ "$status" -eq 0 ] || fail "--help exited with $status"
grep -q '^usage: vemora_exporter \[<flags>\]$' <<<"$out" || fail "--help printed no usage: $out"

# The man page: clean for man, found by whatis, the options exactly as --help-man
# gives them, and the sections an operator looks for.
page=$root/usr/share/man/man1/vemora_exporter.1.gz
warnings=$(man -l -ww "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man page warnings: $warnings"
rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS CONFIGURATION METRICS FILES 'EXIT STATUS'; do
  grep -qx "$section" <<<"$rendered" || fail "man page lacks the section $section"
done
for word in --config.file log.log_path vemora_ping vemora_download vemora_upload \
            /etc/zev-exporter/vemora-exporter.yaml; do
  grep -qF -- "$word" <<<"$rendered" || fail "man page does not mention $word"
done
options=$("$root/usr/bin/vemora_exporter" --help-man 2>/dev/null | sed -n '/^\.SH OPTIONS$/,$p')
zcat "$page" | grep -qzF -- "$options" || fail "man page OPTIONS differ from --help-man"
lexgrog "$page" >/dev/null || fail "lexgrog finds no whatis entry"
mandb -q -u -c "$root/usr/share/man" 2>/dev/null || true
whatis=$(whatis -M "$root/usr/share/man" vemora_exporter) || fail "whatis knows no vemora_exporter"
[ "$whatis" = 'vemora_exporter (1)  - Prometheus exporter that measures the internet connection' ] \
  || fail "whatis gave: $whatis"
echo "whatis: $whatis"

completion=$(PATH="$root/usr/bin:$PATH" bash -c '
  source "$1"
  COMP_WORDS=(vemora_exporter --con); COMP_CWORD=1
  _vemora_exporter_bash_autocomplete
  echo "${COMPREPLY[*]}"' _ "$root/usr/share/bash-completion/completions/vemora_exporter")
[ "$completion" = "--config.file" ] || fail "bash completion of --con gave '$completion'"

# zsh: an interactive shell whose fpath holds the installed folder completes an option
# on the very first Tab. The shell runs in a pseudo-terminal; after the Tab the line is
# turned into "print -r -- RAN: <line>" and run, so the completed line is printed.
zhome=$scratch/zhome
mkdir -p "$zhome"
printf '%s\n' "fpath=($root/usr/share/zsh/vendor-completions \$fpath)" \
  'autoload -Uz compinit; compinit -D; bindkey -e; PS1="%% "' > "$zhome/.zshrc"
zline=$(zsh -f -c '
  zmodload zsh/zpty
  zpty z env -i HOME=$1 ZDOTDIR=$1 TERM=dumb PATH=$2:/usr/bin:/bin zsh -i
  zpty -w -n z $'"'"'vemora_exporter --con\t'"'"'
  sleep 1
  zpty -w -n z $'"'"'\C-aprint -r -- RAN: \C-e\n'"'"'
  out=
  for i in {1..100}; do
    zpty -r -t z chunk && out+=$chunk || sleep 0.1
    [[ ${out//$'"'"'\r'"'"'/} == *$'"'"'\n'"'"'RAN:*$'"'"'\n'"'"'* ]] && break
  done
  zpty -d z
  print -r -- ${(M)${(f)${out//$'"'"'\r'"'"'/}}:#RAN:*}' _ "$zhome" "$root/usr/bin")
[ "$zline" = "RAN: vemora_exporter --config.file" ] || fail "zsh's first Tab after --con gave '$zline'"

# The unit: it verifies, keeps its hardening and stays at an exposure of 2.0 or below.
unit=$scratch/vemora_exporter.service
sed "s|/usr/bin/vemora_exporter|$root/usr/bin/vemora_exporter|" \
  "$root/lib/systemd/system/vemora_exporter.service" > "$unit"
report=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze: $report"
[ -z "$report" ] || fail "systemd-analyze: $report"
exposure=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for vemora_exporter.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure level $exposure is above 2.0"
echo "systemd-analyze security: $exposure"
for setting in NoNewPrivileges=yes ProtectSystem=strict LogsDirectory=zev-exporter \
               ProtectHome=yes PrivateTmp=yes PrivateDevices=yes DevicePolicy=closed \
               ProtectKernelTunables=yes ProtectKernelModules=yes ProtectKernelLogs=yes \
               ProtectControlGroups=yes ProtectClock=yes ProtectHostname=yes \
               ProtectProc=invisible ProcSubset=pid RestrictNamespaces=yes \
               RestrictRealtime=yes RestrictSUIDSGID=yes RemoveIPC=yes UMask=0027 \
               'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' CapabilityBoundingSet= \
               LockPersonality=yes MemoryDenyWriteExecute=yes SystemCallArchitectures=native \
               SystemCallFilter=@system-service User=vemora_exporter Restart=on-failure \
               KillSignal=SIGTERM; do
  grep -qx "$setting" "$unit" || fail "unit lacks $setting"
done
# The exporter raises its open-file soft limit at start: the filter must let it.
grep -q '^SystemCallFilter=~.*@resources' "$unit" && fail "the unit forbids setrlimit"

# The maintainer scripts, run by dpkg for real inside a private overlay of this
# system: nothing reaches the real system. systemd is not running there, as in a
# chroot, so the scripts manage the unit's enabled state only.
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "package: ok (maintainer scripts not run: they need root and mount namespaces)"
  exit 0
fi
cp "$deb" "$scratch/vemora-exporter.deb"
cat > "$scratch/scripts_test.sh" <<'EOF'
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
wants=/etc/systemd/system/multi-user.target.wants/vemora_exporter.service
# A log left root-owned by a run by hand before the package was installed.
mkdir -p /var/log/zev-exporter
echo old > /var/log/zev-exporter/vemora_exporter.log
# Links to a file of root's that the service user must never own.
install -m 0600 /dev/null /root/secret
ln -s /root/secret /var/log/zev-exporter/symlink.log
ln /root/secret /var/log/zev-exporter/hardlink.log

dpkg -i /vemora-exporter.deb >/dev/null 2>&1 || fail "first installation failed"
getent passwd vemora_exporter >/dev/null || fail "no user vemora_exporter"
[ "$(stat -c %U:%a /var/log/zev-exporter)" = vemora_exporter:750 ] \
  || fail "log folder is $(stat -c %U:%a /var/log/zev-exporter)"
[ "$(stat -c %U /var/log/zev-exporter/vemora_exporter.log)" = vemora_exporter ] \
  || fail "the root-owned log file was not handed to the service user"
[ "$(stat -c %U /root/secret)" = root ] || fail "postinst handed a linked file to the service user"
rm /var/log/zev-exporter/symlink.log /var/log/zev-exporter/hardlink.log
[ -L "$wants" ] || fail "the first installation did not enable the unit"

# The admin disables the service; an upgrade (the same package again) keeps it so.
systemctl disable --quiet vemora_exporter.service
[ ! -e "$wants" ] || fail "could not disable the unit"
dpkg -i /vemora-exporter.deb >/dev/null 2>&1 || fail "upgrade failed"
[ ! -e "$wants" ] || fail "the upgrade enabled the unit the admin had disabled"

dpkg --remove vemora-exporter >/dev/null 2>&1 || fail "removal failed"
[ -e /etc/zev-exporter/vemora-exporter.yaml ] || fail "removal deleted the configuration"
dpkg --purge vemora-exporter >/dev/null 2>&1 || fail "purge failed"
[ ! -e /var/log/zev-exporter ] || fail "purge left /var/log/zev-exporter"
[ ! -e /etc/zev-exporter/vemora-exporter.yaml ] || fail "purge left the configuration"
! getent passwd vemora_exporter >/dev/null || fail "purge left the user"
! ls /var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | grep -q vemora_exporter \
  || fail "purge left deb-systemd-helper state"

# A fresh installation after the purge enables the unit again.
dpkg -i /vemora-exporter.deb >/dev/null 2>&1 || fail "installation after purge failed"
[ -L "$wants" ] || fail "an installation after purge did not enable the unit"
echo "maintainer scripts: ok"
EOF
overlay=$scratch/overlay
mkdir -p "$overlay"
unshare --mount --fork bash -euo pipefail -c '
  overlay=$1 scratch=$2
  mount --make-rprivate /
  mount -t tmpfs tmpfs "$overlay"
  mkdir "$overlay/upper" "$overlay/work" "$overlay/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$overlay/upper,workdir=$overlay/work" "$overlay/root"
  for d in dev proc sys; do mount --rbind "/$d" "$overlay/root/$d"; done
  mount -t tmpfs tmpfs "$overlay/root/run"
  mount -t tmpfs tmpfs "$overlay/root/tmp"
  cp "$scratch/vemora-exporter.deb" "$scratch/scripts_test.sh" "$overlay/root/"
  chroot "$overlay/root" bash /scripts_test.sh' _ "$overlay" "$scratch" || fail "maintainer scripts"
echo "package: ok"
