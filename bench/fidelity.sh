#!/usr/bin/env bash
# Measurement fidelity: the exporter's probes beside curl on the same transfers,
# on a loopback shaped with tc/tbf to known rates, and unshaped.
#
# Runs as root: it creates a network namespace of its own (removed on exit),
# shapes that namespace's loopback, and serves a local HTTPS peer inside it.
#
#   sudo bench/fidelity.sh [BUILD_DIR] [REPEATS] [all|links|peers]
#
# BUILD_DIR defaults to out/build/release (needs the target bench_fidelity_probe);
# REPEATS (default 5) runs per figure; the tables show medians. "links" gives the
# exporter beside curl on links of known rates; "peers" gives the exporter's
# figures on a 20 Mbit/s link against peers that could inflate them (a body
# compressed although not asked for, or when asked; an upload answered before
# the body is read); "all" (the default) both. With OLD_PROBE set to another
# build's bench_fidelity_probe, "peers" adds its figures in a column "before".
set -euo pipefail

build=${1:-out/build/release}
repeats=${2:-5}
mode=${3:-all}
old_probe=${OLD_PROBE:+$(realpath "$OLD_PROBE")}
probe=$(realpath "$build/bench/bench_fidelity_probe")
rates=(50 200 1000)

if [[ $(id -u) -ne 0 ]]; then
  echo "fidelity.sh: needs root (network namespace and tc)" >&2
  exit 1
fi
[[ -x $probe ]] || { echo "fidelity.sh: $probe not built" >&2; exit 1; }

ns=vemora-fidelity-$$
work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up

# ip netns exec execs the program, so $! is the server itself.
ip netns exec "$ns" "$probe" serve "$work" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")
ca=$work/ca.pem
base=https://127.0.0.1:$port
head -c 1048576 /dev/urandom >"$work/body.bin"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One figure per call, all in the namespace.
client_download() { in_ns "$probe" download "$ca" "$base/10MB" 2>/dev/null; }
client_upload() { in_ns "$probe" upload "$ca" "$base/post" 2>/dev/null; }
client_ping() { in_ns "$probe" ping "$ca" "$base" 2>/dev/null; }
curl_download() {
  in_ns curl -s -o /dev/null --cacert "$ca" --http1.1 -w '%{speed_download}\n' "$base/10MB" |
    awk '{ printf "%.3f\n", $1 * 8 / 1e6 }'
}
# The same span as the probe's, from the start until the answer (a two-byte
# body, so its end is its headers); curl's time_starttransfer marks the start
# of the upload here, not the answer.
curl_upload() {
  in_ns curl -s -o /dev/null --cacert "$ca" --http1.1 -H 'Content-Type: application/octet-stream' \
    -H 'Transfer-Encoding: chunked' -H 'Expect:' --data-binary @"$work/body.bin" \
    -w '%{time_total}\n' "$base/post" | awk '{ printf "%.3f\n", 8.388608 / $1 }'
}
# HEAD requests 2 to 6 on one warm connection, paced at 10 per second like the
# probe's samples (back to back they are several times faster, since nothing
# goes idle in between); a HEAD answer ends with its headers, so time_total is
# the time to the answer.
curl_ping() {
  local args=()
  for _ in 1 2 3 4 5 6; do args+=(-o /dev/null "$base/"); done
  in_ns curl -s --cacert "$ca" --http1.1 -I --rate 10/s -w '%{time_total}\n' "${args[@]}" |
    tail -n 5 | awk '{ s += $1 } END { printf "%.3f\n", s / NR * 1000 }'
}

run() { local f=$1; for _ in $(seq "$repeats"); do "$f"; done | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }

shape() {
  in_ns tc qdisc del dev lo root 2>/dev/null || true
  # The bucket holds one 64 KiB loopback packet and a little more.
  [[ $1 == unshaped ]] || in_ns tc qdisc add dev lo root tbf rate "${1}mbit" burst 96kb latency 100ms
}

peers_table() {
  local rate=20
  # A link of Ethernet's MTU, with a bucket of two packets: with loopback's
  # 64 KiB packets the bucket must hold 96 KiB, which a short transfer (an
  # upload answered at once) would see as a burst above the rate.
  in_ns tc qdisc del dev lo root 2>/dev/null || true
  in_ns ip link set lo mtu 1500
  in_ns tc qdisc add dev lo root tbf rate "${rate}mbit" burst 3000 latency 100ms
  echo "| link | peer | figure (Mbit/s) | exporter |${old_probe:+ before |} exporter / link |"
  echo "|---|---|---|---|${old_probe:+---|}---|"
  local rows=(
    "download /10MB plain 10,000,000 bytes"
    "download /text 10 MB of text, gzip only when offered"
    "download /text.gz 10 MB of text, always gzip"
    "upload /post reads the whole body"
    "upload /undrained answers 200 before reading"
  )
  local row what path label ours before
  for row in "${rows[@]}"; do
    read -r what path label <<<"$row"
    # A failed run prints its error on standard error and no figure.
    ours=$(for _ in $(seq "$repeats"); do in_ns "$probe" "$what" "$ca" "$base$path" || true; done | median)
    before=
    if [[ -n $old_probe ]]; then
      before=$(for _ in $(seq "$repeats"); do in_ns "$old_probe" "$what" "$ca" "$base$path" || true; done | median)
      before=" $before |"
    fi
    echo "| $rate Mbit/s | $label | $what | $ours |$before $(ratio "$ours" "$rate") |"
  done
  in_ns tc qdisc del dev lo root
  in_ns ip link set lo mtu 65536
}

if [[ $mode == peers ]]; then
  peers_table
  exit 0
fi

echo "| link | probe | exporter | curl | exporter / shaped | exporter / curl |"
echo "|---|---|---|---|---|---|"
for rate in "${rates[@]}" unshaped; do
  shape "$rate"
  label=$([[ $rate == unshaped ]] && echo "unshaped" || echo "$rate Mbit/s")
  for what in download upload; do
    [[ $rate == unshaped && $what == upload ]] && continue
    ours=$(run "client_$what")
    theirs=$(run "curl_$what")
    shaped=$([[ $rate == unshaped ]] && echo "-" || ratio "$ours" "$rate")
    echo "| $label | $what (Mbit/s) | $ours | $theirs | $shaped | $(ratio "$ours" "$theirs") |"
  done
  [[ $rate == unshaped ]] && continue
  ours=$(run client_ping)
  theirs=$(run curl_ping)
  diff=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%+.3f ms", a - b }')
  echo "| $label | ping (ms, warm) | $ours | $theirs | - | $diff |"
done

if [[ $mode == all ]]; then
  echo
  peers_table
fi
