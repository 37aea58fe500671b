#!/usr/bin/env bash
# Serving benchmark: the exporter's /healthz and / beside prometheus-node-exporter
# serving its / in the same run, then the resident memory of both, idle and with
# 1,000 idle keep-alive connections. Prints a Markdown table.
#
# Usage: bench/serve.sh [path/to/vemora_exporter]   (default: the release build)
# Environment: DURATION (wrk seconds, default 10), CONNECTIONS (wrk, default 50),
# IDLE (idle connections, default 1000).
set -euo pipefail

bench=serve.sh
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter_private_netns "$@"

here=$(cd "$(dirname "$0")/.." && pwd)
exporter=${1:-$here/out/build/release/src/vemora_exporter}
duration=${DURATION:-10}
connections=${CONNECTIONS:-50}
idle=${IDLE:-1000}

bench_require wrk prometheus-node-exporter python3 curl unshare
[ -x "$exporter" ] || { echo "serve.sh: no exporter binary at $exporter" >&2; exit 1; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Anonymous memory (heap and stacks): the resident set less the pages of mapped
# files such as shared libraries.
anon_kib() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }

# The exporter on a free port, logging into the scratch folder.
port=$(free_port)
cat >"$work/exporter.yaml" <<YAML
address: 127.0.0.1
port: $port
log:
  level: info
  log_path: $work/vemora_exporter.log
YAML
"$exporter" --config.file="$work/exporter.yaml" >"$work/exporter.out" 2>"$work/exporter.err" &
pids+=($!)
exporter_pid=$!
for _ in $(seq 1 300); do
  grep -q 'Listening and serving' "$work/exporter.out" 2>/dev/null && break
  sleep 0.1
done
# The listening line names the address actually used.
exporter_addr=$(sed -n 's/.*\[http:\/\/\(.*\)\]$/\1/p' "$work/exporter.out" | head -1)
exporter_port=${exporter_addr##*:}
wait_port "$exporter_port"

node_port=$(free_port)
prometheus-node-exporter --web.listen-address="127.0.0.1:$node_port" \
  --web.disable-exporter-metrics --collector.disable-defaults >"$work/node.log" 2>&1 &
pids+=($!)
node_pid=$!
wait_port "$node_port"

sleep 1
exporter_idle=$(rss_kib "$exporter_pid")
node_idle=$(rss_kib "$node_pid")
exporter_idle_anon=$(anon_kib "$exporter_pid")
node_idle_anon=$(anon_kib "$node_pid")

# User plus system CPU time of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Requests/s, p99 latency and the server's CPU time per request (microseconds)
# of one wrk run against the server with process id $2.
run_wrk() {
  local out before after
  before=$(cpu_ticks "$2")
  out=$(wrk -t2 -c"$connections" -d"${duration}s" --latency "$1")
  after=$(cpu_ticks "$2")
  local rps p99 requests
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$rps $p99 $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN { printf "%.1f", t / hz * 1e6 / n }')"
}

read -r e_health_rps e_health_p99 e_health_cpu < <(run_wrk "http://127.0.0.1:$exporter_port/healthz" "$exporter_pid")
read -r e_root_rps e_root_p99 e_root_cpu < <(run_wrk "http://127.0.0.1:$exporter_port/" "$exporter_pid")
read -r n_root_rps n_root_p99 n_root_cpu < <(run_wrk "http://127.0.0.1:$node_port/" "$node_pid")

# A cached /metrics: the first scrape measures (and fails at once, with no route
# out), and its zeros are then served from the cache for 60 s, which covers the
# wrk run. Every scrape still logs its lines (level info) and gathers the gauges.
curl -s -o /dev/null "http://127.0.0.1:$exporter_port/metrics"
read -r e_metrics_rps e_metrics_p99 e_metrics_cpu < <(run_wrk "http://127.0.0.1:$exporter_port/metrics" "$exporter_pid")
read -r n_metrics_rps n_metrics_p99 n_metrics_cpu < <(run_wrk "http://127.0.0.1:$node_port/metrics" "$node_pid")

# Opens $idle keep-alive connections, makes one request on each, and holds them
# until stdin closes. They come from 200 loopback addresses: the exporter admits
# at most 256 connections per peer address.
hold_idle() {
  python3 - "$1" "$2" "$3" <<'PY'
import socket, sys
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
conns = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port),
                                 source_address=(f"127.0.0.{2 + i % 200}", 0))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        body += s.recv(65536)
    conns.append(s)
print("ready", flush=True)
sys.stdin.read()
PY
}

measure_with_idle() {
  local port=$1 path=$2 pid=$3 fifo="$work/fifo.$1"
  mkfifo "$fifo"
  exec 7<>"$fifo"
  hold_idle "$port" "$path" "$idle" <&7 >"$work/hold.$port" &
  local holder=$!
  for _ in $(seq 1 600); do
    grep -q ready "$work/hold.$port" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.5
  rss_kib "$pid"
  exec 7>&-
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
}

exporter_busy=$(measure_with_idle "$exporter_port" /healthz "$exporter_pid")
node_busy=$(measure_with_idle "$node_port" / "$node_pid")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

cat <<TABLE
wrk -t2 -c$connections -d${duration}s; $(nproc) CPUs; $(date -u +%Y-%m-%dT%H:%MZ)

| measure | vemora_exporter | node_exporter | ratio |
|---|---|---|---|
| requests/s, /healthz | $e_health_rps | | $(ratio "$e_health_rps" "$n_root_rps") x node's / |
| requests/s, / | $e_root_rps | $n_root_rps | $(ratio "$e_root_rps" "$n_root_rps") |
| requests/s, cached /metrics | $e_metrics_rps | $n_metrics_rps | $(ratio "$e_metrics_rps" "$n_metrics_rps") |
| p99 latency, /healthz | $e_health_p99 | | |
| p99 latency, / | $e_root_p99 | $n_root_p99 | |
| p99 latency, /metrics | $e_metrics_p99 | $n_metrics_p99 | |
| CPU per request, / | $e_root_cpu us | $n_root_cpu us | $(ratio "$e_root_cpu" "$n_root_cpu") |
| CPU per request, cached /metrics | $e_metrics_cpu us | $n_metrics_cpu us | $(ratio "$e_metrics_cpu" "$n_metrics_cpu") |
| RSS idle | $(mib "$exporter_idle") MiB | $(mib "$node_idle") MiB | $(ratio "$exporter_idle" "$node_idle") |
| anonymous RSS idle (heap, stacks) | $(mib "$exporter_idle_anon") MiB | $(mib "$node_idle_anon") MiB | $(ratio "$exporter_idle_anon" "$node_idle_anon") |
| RSS with $idle idle keep-alive connections | $(mib "$exporter_busy") MiB | $(mib "$node_busy") MiB | $(ratio "$exporter_busy" "$node_busy") |
TABLE
