#!/usr/bin/env bash
# Builds the Debian package and checks what Debian's tools and an operator see: lintian,
# the control fields, the files, the man page (whatis), the bash and zsh completions, the
# systemd unit (verify, security exposure) and, installed into a throw-away overlay of
# this system, the maintainer scripts' handling of the service user, the log folder and
# the unit's enabled and running state through install, remove, reinstall, upgrade and
# purge. Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIR}
scratch=$(mktemp -d /tmp/vemora-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/vemora-exporter_*_amd64.deb) || fail "no package built"

# lintian, pedantic and with info tags: nothing but what is overridden, with the
# reason, in /usr/share/lintian/overrides/vemora-exporter of the package (shown as
# O:, the reason as N:).
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps)"
lint=$(lintian --pedantic -I --show-overrides --fail-on error,warning "$deb" \
  2>"$scratch/lintian.err") || fail "lintian: $lint $(cat "$scratch/lintian.err")"
! grep -vE '^[ON]:( |$)' <<<"$lint" | grep -q . || fail "lintian: $lint"
sed 's/^/lintian --pedantic -I: /' <<<"$lint"
echo "lintian --pedantic -I: no error, warning, info or pedantic tag but the overridden ones"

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
         usr/share/doc/vemora-exporter/changelog.gz \
         usr/share/doc/vemora-exporter/README.md.gz \
         usr/share/doc/vemora-exporter/examples/alerts.yml \
         usr/share/doc/vemora-exporter/examples/alerts_test.yml \
         usr/share/doc/vemora-exporter/examples/dashboard.json; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
# The examples as shipped: the rules pass their own tests.
(cd "$root/usr/share/doc/vemora-exporter/examples" && promtool test rules alerts_test.yml >/dev/null) \
  || fail "the packaged alerting rules fail their tests"
zcat "$root/usr/share/doc/vemora-exporter/README.md.gz" | grep -q '^# vemora_exporter$' \
  || fail "the packaged README is not the README"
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
# What it costs is known before installing (apt show).
grep -q '11.5 MB' <<<"$description" || fail "the description does not give the data volume"
grep -q 'vemora-exporter.service' <<<"$description" || fail "the description does not name the alias"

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
            /etc/zev-exporter/vemora-exporter.yaml 'Data volume' '11.5 MB' \
            /usr/share/doc/vemora-exporter/examples/; do
  grep -qF -- "$word" <<<"$rendered" || fail "man page does not mention $word"
done
options=$("$root/usr/bin/vemora_exporter" --help-man 2>/dev/null | sed -n '/^\.SH OPTIONS$/,$p')
zcat "$page" | grep -qzF -- "$options" || fail "man page OPTIONS differ from --help-man"
lexgrog "$page" >/dev/null || fail "lexgrog finds no whatis entry"
# The binary's own page, as it prints it, has a NAME line whatis can read too.
"$root/usr/bin/vemora_exporter" --help-man 2>/dev/null > "$scratch/help-man.1"
lexgrog "$scratch/help-man.1" >/dev/null || fail "lexgrog cannot read --help-man"
mandb -q -u -c "$root/usr/share/man" 2>/dev/null || true
whatis=$(whatis -M "$root/usr/share/man" vemora_exporter) || fail "whatis knows no vemora_exporter"
[ "$whatis" = 'vemora_exporter (1)  - Prometheus exporter that measures the internet connection' ] \
  || fail "whatis gave: $whatis"
echo "whatis: $whatis"

# The completions as installed, in interactive bash (with bash-completion) and zsh.
"$(dirname "$0")/../integration/completion_test.sh" "$root/usr/bin/vemora_exporter" \
  "$root/usr/share/bash-completion/completions/vemora_exporter" \
  "$root/usr/share/zsh/vendor-completions/_vemora_exporter" >"$scratch/completion.out" 2>&1 \
  || fail "completions: $(cat "$scratch/completion.out")"
echo "completions: bash and zsh complete option names, file names for --config.file and @ files"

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
               KillSignal=SIGTERM Alias=vemora-exporter.service; do
  grep -qx "$setting" "$unit" || fail "unit lacks $setting"
done
# The exporter raises its open-file soft limit at start: the filter must let it.
grep -q '^SystemCallFilter=~.*@resources' "$unit" && fail "the unit forbids setrlimit"

# The maintainer scripts, run by dpkg for real inside a private overlay of this
# system: nothing reaches the real system. systemd does not run there, as in a chroot:
# the enabled state is the real one (deb-systemd-helper's links, read by systemctl
# offline), and a stand-in systemctl earlier in PATH keeps the running state that
# deb-systemd-invoke asks for and changes (start, stop, restart, is-active), as
# systemd would. /run/systemd/system tells the scripts that systemd runs.
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "package: ok (maintainer scripts not run: they need root and mount namespaces)"
  exit 0
fi
cp "$deb" "$scratch/vemora-exporter.deb"
cat > "$scratch/systemctl" <<'EOF'
#!/bin/sh
# Stand-in for systemctl where systemd does not run: unit files and enablement go to
# the real systemctl, offline (on the files; /run/systemd/system would otherwise
# send it to the bus), the running state lives in /run/units.
mkdir -p /run/units
action= units=
for a in "$@"; do
  case $a in
    -*) ;;
    *) if [ -z "$action" ]; then action=$a; else units="$units $a"; fi ;;
  esac
done
case $action in
  daemon-reload | try-restart) exit 0 ;;
  start | restart) for u in $units; do touch "/run/units/$u"; done ;;
  stop) for u in $units; do rm -f "/run/units/$u"; done ;;
  is-active)
    for u in $units; do [ -e "/run/units/$u" ] || { echo inactive; exit 3; }; done
    echo active ;;
  *) SYSTEMD_OFFLINE=1 exec /usr/bin/systemctl "$@" ;;
esac
EOF
cat > "$scratch/scripts_test.sh" <<'EOF'
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
install -m 0755 /systemctl /usr/local/sbin/systemctl
mkdir -p /run/systemd/system
# A container image's policy-rc.d forbids starting services; a host has none.
rm -f /usr/sbin/policy-rc.d
unit=vemora_exporter.service
wants=/etc/systemd/system/multi-user.target.wants/$unit
alias=/etc/systemd/system/vemora-exporter.service
# The unit's states after a step: enabled (systemctl, offline), running, the user.
state() {
  local enabled active user
  enabled=$(systemctl is-enabled "$unit" 2>/dev/null) || true
  active=$(systemctl is-active "$unit") || true
  user=$(getent passwd vemora_exporter >/dev/null && echo present || echo absent)
  printf 'unit states: %-31s enabled=%-8s active=%-8s alias=%-3s user=%s\n' "$1" \
    "${enabled:-none}" "$active" "$([ -L "$alias" ] && echo yes || echo no)" "$user"
  [ "$enabled/$active" = "$2" ] || fail "after $1: $enabled/$active, expected $2"
}
# dpkg, with what it prints kept: warnings from adduser or deluser are faults.
run_dpkg() {
  dpkg "$@" >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out >&2; fail "dpkg $*"; }
  ! grep -iE 'warning|adduser|deluser|crontab|nonexistent' /tmp/dpkg.out \
    || fail "dpkg $* printed the above"
}
# A log left root-owned by a run by hand before the package was installed.
mkdir -p /var/log/zev-exporter
echo old > /var/log/zev-exporter/vemora_exporter.log
# Links to a file of root's that the service user must never own.
install -m 0600 /dev/null /root/secret
ln -s /root/secret /var/log/zev-exporter/symlink.log
ln /root/secret /var/log/zev-exporter/hardlink.log

run_dpkg -i /vemora-exporter.deb
state "install" enabled/active
getent passwd vemora_exporter >/dev/null || fail "no user vemora_exporter"
[ "$(stat -c %U:%a /var/log/zev-exporter)" = vemora_exporter:750 ] \
  || fail "log folder is $(stat -c %U:%a /var/log/zev-exporter)"
[ "$(stat -c %U /var/log/zev-exporter/vemora_exporter.log)" = vemora_exporter ] \
  || fail "the root-owned log file was not handed to the service user"
[ "$(stat -c %U /root/secret)" = root ] || fail "postinst handed a linked file to the service user"
rm /var/log/zev-exporter/symlink.log /var/log/zev-exporter/hardlink.log
[ -L "$wants" ] || fail "the first installation did not enable the unit"
# systemctl status vemora-exporter finds the unit by its alias.
[ "$(readlink "$alias")" = /lib/systemd/system/$unit ] || fail "no alias vemora-exporter.service"

# Removed, the service stops; the configuration and the enablement stay.
run_dpkg --remove vemora-exporter
state "remove" /inactive
[ -e /etc/zev-exporter/vemora-exporter.yaml ] || fail "removal deleted the configuration"
[ -L "$wants" ] || fail "removal forgot the enablement"
# Installed again over the configuration files: enabled, so it runs again.
run_dpkg -i /vemora-exporter.deb
state "install again (config-files)" enabled/active

# The admin disables and stops the service; an upgrade (the same package again)
# leaves it so.
systemctl disable --quiet "$unit"
systemctl stop "$unit"
state "disabled and stopped by admin" disabled/inactive
run_dpkg -i /vemora-exporter.deb
state "upgrade" disabled/inactive
[ ! -e "$wants" ] || fail "the upgrade enabled the unit the admin had disabled"
# Enabled and running, an upgrade restarts it.
systemctl enable --quiet "$unit"
systemctl start "$unit"
run_dpkg -i /vemora-exporter.deb
state "upgrade of a running service" enabled/active

run_dpkg --purge vemora-exporter
state "purge" /inactive
[ ! -e /var/log/zev-exporter ] || fail "purge left /var/log/zev-exporter"
[ ! -e /etc/zev-exporter/vemora-exporter.yaml ] || fail "purge left the configuration"
[ ! -e "$wants" ] && [ ! -e "$alias" ] || fail "purge left the unit's links"
getent passwd vemora_exporter >/dev/null || fail "purge removed the user"
getent group vemora_exporter >/dev/null || fail "purge removed the group"
! ls /var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | grep -q vemora_exporter \
  || fail "purge left deb-systemd-helper state"

# A fresh installation after the purge reuses the user and enables the unit again.
uid=$(id -u vemora_exporter)
run_dpkg -i /vemora-exporter.deb
state "install after purge" enabled/active
[ "$(id -u vemora_exporter)" = "$uid" ] || fail "the user changed its UID"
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
  cp "$scratch/vemora-exporter.deb" "$scratch/scripts_test.sh" "$scratch/systemctl" "$overlay/root/"
  chroot "$overlay/root" bash /scripts_test.sh' _ "$overlay" "$scratch" || fail "maintainer scripts"
echo "package: ok"
