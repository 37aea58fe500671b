#!/usr/bin/env bash
# The quality series measured through emulated links against a reference taken
# at the same time over the same link: per link, one measurement cycle of the
# exporter's client with the series on while the reference probe (a 16-byte TCP
# echo every 100 ms on a connection of its own) runs beside it, then curl
# fetching and posting the same bodies; last, the cost of the series (bytes on
# the link and CPU time of a cycle with them on and off).
#
#   sudo bench/quality.sh [BUILD_DIR] [full|quick]
#   sudo bench/quality.sh BUILD_DIR row DOWN UP RTT BUFFER LOSS JITTER [SENDER]
#   sudo bench/quality.sh BUILD_DIR jitter DOWN UP RTT BUFFER JITTER CYCLES
#   sudo bench/quality.sh BUILD_DIR loaded DOWN UP RTT BUFFER LOSS SENDER CYCLES
#
# BUILD_DIR defaults to out/build/release (targets bench_fidelity_probe,
# bench_link, vemora_linkemu). "full" (the default) runs rates 20, 100 and 500
# Mbit/s, round trips 2, 20 and 80 ms, deep (256 packets) and shallow (20)
# buffers, 0 and 1 % loss, then the asymmetric 20/5 Mbit/s link and delay
# variation, and a few links with a bbr sender, then jitter and loaded latency
# over many cycles on a few links; "quick" a few of them. The
# peers send with cubic (set per socket) unless the row says bbr: bbr, the
# namespaces' default, keeps its queue short and fills no deep buffer. The
# exporter's upload goes out with bbr too, unless SENDER is PEER/HOST (such as
# cubic/reno): then with HOST, as the default of the client's namespace.
# A row whose forwarder did not keep up is marked "overloaded": its figures are
# the machine's, not the link's. QUALITY_ECHO_MS=10 sends the reference's echoes
# every 10 ms: a denser reference, to check the 100 ms one against.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-out/build/release}
mode=${2:-full}
probe=$(realpath "$build/bench/bench_fidelity_probe")
tool=$(realpath "$build/bench/bench_link")
host=quality.test
# The latency endpoint under a name of its own, as the built-in ones are other
# hosts than the transfers': the download does not take the latency connection.
ping_host=ping.quality.test

if [[ $(id -u) -ne 0 ]]; then
  echo "quality.sh: needs root (network namespaces, TUN devices)" >&2
  exit 1
fi
[[ -x $probe && -x $tool && -x $build/tests/vemora_linkemu ]] || {
  echo "quality.sh: build bench_fidelity_probe, bench_link and vemora_linkemu in $build" >&2
  exit 1
}
command -v curl >/dev/null || { echo "quality.sh: curl is missing" >&2; exit 1; }

# shellcheck source=bench/link_env.sh
. bench/link_env.sh

work=$(mktemp -d)
server_pid=
echo_pid=
stop_peers() {
  for pid in $server_pid $echo_pid; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  server_pid= echo_pid=
}
cleanup() {
  stop_peers
  link_down
  rm -rf "$work"
}
trap cleanup EXIT

# link_up with the peer and the echo service in the server namespace. $3 is the
# senders' congestion control: the peer's, or PEER/HOST with the one the
# exporter's host sends its upload with (the client namespace's default; only
# reno and bbr may be chosen there, as the host allows no other).
start_link() {
  link_up vq "$build" "$1" "$2" "$host" "$ping_host"
  trap cleanup EXIT
  rm -f "$work/port"
  if [[ $3 == */* ]]; then
    ip netns exec "$link_client" sysctl -qw "net.ipv4.tcp_congestion_control=${3#*/}"
  fi
  ip netns exec "$link_server" "$probe" serve "$work" "${3%%/*}" "$host" "$ping_host" 2>/dev/null &
  server_pid=$!
  ip netns exec "$link_server" "$tool" echo-server 7007 &
  echo_pid=$!
  for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
  port=$(cat "$work/port")
  sleep 0.3
}

end_link() {
  stop_peers
  link_down
}

link_bytes() { link_counters | awk '$1 == "down.bytes" || $1 == "up.bytes" { s += $2 } END { print s }'; }

# key value lines of one cycle; ECHO_PORT 0 runs no reference.
cycle() {
  ip netns exec "$link_client" "$probe" quality "$1" "$work/ca.pem" "https://$host:$port" "$host" "$2" \
    "https://$ping_host:$port/"
}

curl_download() {
  ip netns exec "$link_client" curl -s -o /dev/null --cacert "$work/ca.pem" --http1.1 \
    -w '%{speed_download}\n' "https://$host:$port/10MB" | awk '{ printf "%.2f", $1 * 8 / 1e6 }'
}
head -c 1048576 /dev/urandom >"$work/body.bin"
# As the probe counts it: the body's bytes over the time until the answer.
curl_upload() {
  ip netns exec "$link_client" curl -s -o /dev/null --cacert "$work/ca.pem" --http1.1 \
    -H 'Content-Type: application/octet-stream' -H 'Expect:' --data-binary @"$work/body.bin" \
    -w '%{time_total}\n' "https://$host:$port/post" | awk '{ printf "%.2f", 8.388608 / $1 }'
}

direction() { # rate_mbit half_rtt_ms buffer loss jitter_ms
  local s="delay=${2}ms,rate=${1}mbit,buffer=$3"
  [[ $4 != 0 ]] && s+=",loss=$4%"
  [[ $5 != 0 ]] && s+=",jitter=${5}ms"
  echo "$s"
}

ms() { awk -v v="$1" 'BEGIN { if (v == "") print "-"; else printf "%.1f", v * 1000 }'; }

# One row: DOWN UP (Mbit/s) RTT (ms) BUFFER LOSS (%) JITTER (ms, each way) and
# the senders' congestion control (the peer's cubic unless given; see start_link).
row() {
  local down=$1 up=$2 rtt=$3 buffer=$4 loss=$5 jitter=$6 cc=${7:-cubic}
  local half
  half=$(awk -v r="$rtt" 'BEGIN { print r / 2 }')
  start_link "$(direction "$down" "$half" "$buffer" "$loss" "$jitter")" \
    "$(direction "$up" "$half" "$buffer" "$loss" "$jitter")" "$cc"
  if ! cycle on 7007 >"$work/kv" 2>"$work/err"; then
    echo "| $down/$up | $rtt | $buffer | $loss | $jitter | $cc | failed: $(tail -1 "$work/err") |"
    end_link
    return
  fi
  local forwarder=ok
  link_overloaded && forwarder="**overloaded**"
  local curl_down curl_up
  curl_down=$(curl_download)
  curl_up=$(curl_upload)
  end_link
  awk -v down="$down" -v up="$up" -v rtt="$rtt" -v buffer="$buffer" -v loss="$loss" \
    -v jitter="$jitter" -v cc="$cc" -v cd="$curl_down" -v cu="$curl_up" -v fw="$forwarder" '
    { v[$1] = $2 }
    function ms(k) { return (k in v) ? sprintf("%.1f", v[k] * 1000) : "-" }
    function mbit(k) { return (k in v) ? sprintf("%.1f", v[k] * 8 / 1e6) : "-" }
    # Within 10 % or 5 ms (the larger) of the reference.
    function near(k, r) {
      if (!(k in v) || !(r in v) || v[r] == 0) return ""
      d = v[k] - v[r]; if (d < 0) d = -d
      lim = v[r] * 0.1; if (lim < 0.005) lim = 0.005
      return d <= lim ? "" : " ✗"
    }
    function lost(d,   n) {
      n = v["ref_loaded_" d "_own_loss"]
      if (n == 0) return ""
      if (n == v["ref_loaded_" d "_samples"]) return sprintf("; all %d lost", n)
      return sprintf("; %.1f without %d lost", v["ref_loaded_" d "_clean"] * 1000, n)
    }
    function share(k, rate) { return (k in v) ? sprintf("%.2f", v[k] * 8 / 1e6 / rate) : "-" }
    function judge(k, c, rate) {
      if (!(k in v)) return ""
      s = v[k] * 8 / 1e6 / rate
      if (s > 1.05) return " ✗"
      if (v[c] >= 1 && s < 0.90) return " ✗"
      return ""
    }
    END {
      printf "| %s/%s | %s | %s | %s | %s | %s |", down, up, rtt, buffer, loss, jitter, cc
      printf " %s (%s) |", ms("idle_latency"), ms("ref_idle")
      printf " %s (%s%s)%s |", ms("loaded_download"), ms("ref_loaded_download"), lost("download"), near("loaded_download", "ref_loaded_download")
      printf " %s (%s%s)%s |", ms("loaded_upload"), ms("ref_loaded_upload"), lost("upload"), near("loaded_upload", "ref_loaded_upload")
      printf " %s (%s) / %s (%s) |", ms("idle_jitter"), ms("ref_idle_jitter"), ms("loaded_jitter"), ms("ref_loaded_jitter")
      printf " %s, %s, %d%s |", mbit("sustained_download"), share("sustained_download", down), v["confidence_download"], judge("sustained_download", "confidence_download", down)
      printf " %s, %s, %d%s |", mbit("sustained_upload"), share("sustained_upload", up), v["confidence_upload"], judge("sustained_upload", "confidence_upload", up)
      printf " %.1f / %s |", v["download_mbit"], cd
      printf " %.1f / %s |", v["upload_mbit"], cu
      printf " %s |\n", fw
    }' "$work/kv"
}

# CYCLES cycles with the series on and the reference beside them on one link:
# "cycle key value" lines in $work/cycles, and whether the forwarder kept up in
# $forwarder. DOWN UP RTT BUFFER LOSS JITTER SENDER CYCLES
cycles_on_link() {
  local half
  half=$(awk -v r="$3" 'BEGIN { print r / 2 }')
  start_link "$(direction "$1" "$half" "$4" "$5" "$6")" "$(direction "$2" "$half" "$4" "$5" "$6")" "$7"
  : >"$work/cycles"
  for i in $(seq "$8"); do
    if cycle on 7007 >"$work/kv" 2>"$work/err"; then
      awk -v c="$i" '{ print c, $1, $2 }' "$work/kv" >>"$work/cycles"
    fi
  done
  forwarder=ok
  link_overloaded && forwarder="**overloaded**"
  end_link
}

jitter_header() {
  echo
  echo "Jitter in ms with delay variation, the exporter's over the reference's: pooled over the"
  echo "cycles, then the median cycle's (✗: more than 20 % apart), then each cycle's own."
  echo
  echo "| Mbit/s down/up | RTT ms | buffer | jitter ms each way | cycles | idle (ref) | idle, median cycle | idle per cycle | loaded (ref) | loaded, median cycle | loaded per cycle | forwarder |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
}

# Jitter with delay variation: a cycle holds a dozen idle and a few dozen loaded
# round trips, too few for one cycle's figure to tell a method's error from
# chance, so CYCLES cycles run on one link and both sides are pooled over them:
# the exporter's figures as the mean of its cycles, the reference's over all its
# pairs of consecutive samples. A loss under load holds one round trip back by
# a retransmission timeout (hundreds of ms), and a cycle that holds one reads
# several times the others, on either side; a few such cycles in twenty rule the
# pooled figures, so the median cycle's pair is given too. Each cycle's own pair
# is listed beside.
# DOWN UP RTT BUFFER JITTER CYCLES
jitter_row() {
  local down=$1 up=$2 rtt=$3 buffer=$4 jitter=$5 cycles=$6
  cycles_on_link "$down" "$up" "$rtt" "$buffer" 0 "$jitter" cubic "$cycles"
  awk -v link="$down/$up | $rtt | $buffer | $jitter" -v fw="$forwarder" '
    { v[$1, $2] = $3; if ($1 > n) n = $1 }
    function pairs(c, k) { return v[c, k] > 1 ? v[c, k] - 1 : 0 }
    function apart(own, ref) { d = own - ref; if (d < 0) d = -d; return d <= 0.2 * ref ? "" : " ✗" }
    function median(a, m,   i, j, t) {
      for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    # The exporter: mean of its cycles; the reference: pooled over its pairs.
    function pooled(state,   c, own, owns, ref, refPairs, p, list, ownOf, refOf, mo, mr) {
      for (c = 1; c <= n; c++) {
        if (!((c, state "_jitter") in v)) continue
        own += v[c, state "_jitter"]; owns++
        if (state == "idle") {
          p = pairs(c, "ref_idle_samples")
          ref += v[c, "ref_idle_jitter"] * p
        } else {
          p = v[c, "ref_loaded_jitter_pairs"]
          ref += v[c, "ref_loaded_jitter"] * p
        }
        refPairs += p
        ownOf[owns] = v[c, state "_jitter"]; refOf[owns] = v[c, "ref_" state "_jitter"]
        list = list sprintf("%s%.1f (%.1f)", list == "" ? "" : ", ", v[c, state "_jitter"] * 1000, v[c, "ref_" state "_jitter"] * 1000)
      }
      if (owns == 0 || refPairs == 0) return "- | - | - |"
      own /= owns; ref /= refPairs
      mo = median(ownOf, owns); mr = median(refOf, owns)
      return sprintf("**%.2f (%.2f)**%s, %d pairs | %.2f (%.2f)%s | %s |", own * 1000, ref * 1000, apart(own, ref), refPairs, mo * 1000, mr * 1000, apart(mo, mr), list)
    }
    END { printf "| %s | %d | %s %s %s |\n", link, n, pooled("idle"), pooled("loaded"), fw }
  ' "$work/cycles"
}

loaded_header() {
  echo
  echo "Loaded latency in ms over several cycles on one link: the median cycle's, the reference's"
  echo "in brackets (✗: off by more than 10 % or 5 ms); the median of the reference's echoes of all"
  echo "cycles together and how many (✗: the median cycle's off by more than that); how many single"
  echo "cycles were within, and each cycle's own (the reference's and how many echoes it rests on"
  echo "in brackets; \"X without N lost\": the reference's median without the N echoes that waited"
  echo "for a loss of their own connection to be repaired)."
  echo
  echo "| Mbit/s down/up | RTT ms | buffer | loss % | sender | cycles | download (ref) | echoes pooled | cycles within | per cycle | upload (ref) | echoes pooled | cycles within | per cycle | forwarder |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
}

# The loaded latency where one cycle's samples are few (a 1 MiB upload lasts
# half a second on 20 Mbit/s, and its second half holds two or three echoes):
# CYCLES cycles on one link, each side's median cycle compared.
# DOWN UP RTT BUFFER LOSS SENDER CYCLES
loaded_row() {
  local down=$1 up=$2 rtt=$3 buffer=$4 loss=$5 cc=$6 cycles=$7
  cycles_on_link "$down" "$up" "$rtt" "$buffer" "$loss" 0 "$cc" "$cycles"
  awk -v link="$down/$up | $rtt | $buffer | $loss | $cc" -v fw="$forwarder" '
    { v[$1, $2] = $3; if ($1 > n) n = $1 }
    function near(a, r,   d, lim) {
      d = a - r; if (d < 0) d = -d
      lim = r * 0.1; if (lim < 0.005) lim = 0.005
      return d <= lim
    }
    function median(a, m,   i, j, t) {
      for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    function side(k,   c, m, own, ref, within, list, np, pool, t, i, nt, mp) {
      for (c = 1; c <= n; c++) {
        if (!((c, "loaded_" k) in v) || v[c, "ref_loaded_" k "_samples"] == 0) continue
        m++; own[m] = v[c, "loaded_" k]; ref[m] = v[c, "ref_loaded_" k]
        nt = split(v[c, "ref_loaded_" k "_trips"], t, ",")
        for (i = 1; i <= nt; i++) pool[++np] = t[i]
        if (near(own[m], ref[m])) within++
        lost = v[c, "ref_loaded_" k "_own_loss"]
        clean = lost == 0 ? "" : lost == v[c, "ref_loaded_" k "_samples"] ? sprintf("; all %d lost", lost) : sprintf("; %.1f without %d lost", v[c, "ref_loaded_" k "_clean"] * 1000, lost)
        list = list sprintf("%s%.1f (%.1f, %d%s)", list == "" ? "" : ", ", own[m] * 1000, ref[m] * 1000, v[c, "ref_loaded_" k "_samples"], clean)
      }
      if (m == 0) return "- | - | - | - |"
      mo = median(own, m); mr = median(ref, m); mp = median(pool, np)
      return sprintf("**%.1f (%.1f)**%s | %.1f, %d%s | %d of %d | %s |", mo * 1000, mr * 1000, near(mo, mr) ? "" : " ✗", mp * 1000, np, near(mo, mp) ? "" : " ✗", within, m, list)
    }
    END { printf "| %s | %d | %s %s %s |\n", link, n, side("download"), side("upload"), fw }
  ' "$work/cycles"
}

echo "$(nproc) CPUs; $(date -u +%Y-%m-%dT%H:%MZ); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "Latencies in ms, the reference probe's in brackets (✗: off by more than 10 % or 5 ms; \"X without"
echo "N lost\": its median without the N echoes that waited for a loss of their own connection to be"
echo "repaired);"
echo "sustained rates in Mbit/s of payload, their share of the set rate and confidence"
echo "(✗: above 1.05 of the link, or confidence 1 or 2 below 0.90); vemora_download and"
echo "vemora_upload beside curl's figure for the same transfer."
echo
echo "| Mbit/s down/up | RTT ms | buffer | loss % | jitter ms | sender | idle (ref) | loaded download (ref) | loaded upload (ref) | jitter idle / loaded (ref) | sustained download | sustained upload | vemora_download / curl | vemora_upload / curl | forwarder |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
if [[ $mode == row ]]; then
  row "${@:3}"
  exit 0
elif [[ $mode == jitter ]]; then
  jitter_header
  jitter_row "${@:3}"
  exit 0
elif [[ $mode == loaded ]]; then
  loaded_header
  loaded_row "${@:3}"
  exit 0
elif [[ $mode == quick ]]; then
  row 20 20 20 256 0 0
  row 20 20 20 20 0 0
  row 100 100 80 256 0 0
  row 20 20 20 256 0 2
  row 100 100 80 256 0 0 bbr
else
  for rate in 20 100 500; do
    for rtt in 2 20 80; do
      for buffer in 256 20; do
        for loss in 0 1; do
          row "$rate" "$rate" "$rtt" "$buffer" "$loss" 0
        done
      done
    done
  done
  row 20 5 20 256 0 0
  row 20 5 20 20 0 0
  # The upload as a host that sends with a loss-based congestion control fills
  # the buffer (bbr, the namespaces' default, keeps it short).
  row 20 5 20 256 0 0 cubic/reno
  row 20 5 20 20 0 0 cubic/reno
  row 20 20 20 256 0 2
  row 20 20 20 256 0 5
  row 100 100 20 256 0 2
  # bbr, as large servers send: it fills a link whose buffer is below one
  # round trip's worth of bytes, where cubic backs off at the first loss.
  for rate in 100 500; do
    for rtt in 20 80; do
      row "$rate" "$rate" "$rtt" 256 0 0 bbr
    done
  done
fi

jitter_header
if [[ $mode == quick ]]; then
  jitter_row 20 20 20 256 5 5
else
  jitter_row 20 20 20 256 2 20
  jitter_row 20 20 20 256 5 20
  jitter_row 20 20 20 20 5 20
  jitter_row 100 100 20 256 2 20
  jitter_row 20 20 80 20 5 10
fi

loaded_header
if [[ $mode == quick ]]; then
  loaded_row 20 20 80 256 0 cubic 4
else
  loaded_row 20 20 20 256 0 cubic 8
  loaded_row 20 20 80 256 0 cubic 8
  loaded_row 100 100 20 256 0 cubic 8
  loaded_row 100 100 80 256 0 bbr 8
fi

# The cost: the same link, a cycle with the series on and one with them off, no
# reference probe; bytes as the forwarder counted them, IP headers included. On
# 100 Mbit/s at 20 ms, and on 20 Mbit/s with a deep buffer, whose round trips
# under load pass 100 ms: there the requests open a second connection.
echo
echo "| link | series | bytes on the link | payload bytes | cycle s | CPU s |"
echo "|---|---|---|---|---|---|"
for link in "100 10 256" "20 10 256"; do
  read -r rate half buffer <<<"$link"
  start_link "$(direction "$rate" "$half" "$buffer" 0 0)" "$(direction "$rate" "$half" "$buffer" 0 0)" cubic
  for state in off on off on; do
    before=$(link_bytes)
    cycle "$state" 0 >"$work/kv" 2>"$work/err"
    after=$(link_bytes)
    awk -v l="$rate Mbit/s, $((half * 2)) ms, $buffer packets" -v s="$state" -v b=$((after - before)) '{ v[$1] = $2 } END {
      printf "| %s | %s | %d | %d | %.2f | %.3f |\n", l, s, b, v["payload_bytes"], v["cycle_seconds"], v["cpu_seconds"] }' "$work/kv"
  done
  end_link
done
