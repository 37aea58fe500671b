#!/usr/bin/env bash
# Background measurement benchmark: /metrics latency under wrk while a background
# cycle is stuck on endpoints that accept connections and never answer. Prints the
# wrk latency distribution and whether the cycle was still running at the end.
#
# The same wrk run against a second exporter in the default mode whose /metrics is
# served from its cache gives the baseline under the same load.
#
# Usage: bench/background.sh [path/to/vemora_exporter]   (default: the release build)
# Environment: DURATION (wrk seconds, default 10), CONNECTIONS (wrk, default 50).
set -euo pipefail

bench=background.sh
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_enter_private_netns "$@"

here=$(cd "$(dirname "$0")/.." && pwd)
exporter=${1:-$here/out/build/release/src/vemora_exporter}
duration=${DURATION:-10}
connections=${CONNECTIONS:-50}

bench_require wrk python3 curl unshare
[ -x "$exporter" ] || { echo "background.sh: no exporter binary at $exporter" >&2; exit 1; }

# The hanging endpoint: accepts every connection and holds it without a byte.
hang_port=$(free_port)
python3 - "$hang_port" <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1024)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
PY
pids+=($!)

port=$(free_port)
url="https://127.0.0.1:$hang_port"
cat >"$work/exporter.yaml" <<YAML
address: 127.0.0.1
port: $port
log:
  level: info
  log_path: $work/vemora_exporter.log
measurement:
  interval: 1h
  status_metrics: true
  endpoints:
    ping: ["$url"]
    download: ["$url/10MB.bin"]
    upload: ["$url/post"]
YAML
"$exporter" --config.file="$work/exporter.yaml" >"$work/exporter.out" 2>"$work/exporter.err" &
pids+=($!)
for _ in $(seq 1 300); do
  grep -q 'Running vemora measurement (attempt 1)' "$work/vemora_exporter.log" 2>/dev/null && break
  sleep 0.1
done
grep -q 'Running vemora measurement (attempt 1)' "$work/vemora_exporter.log" ||
  { echo "background.sh: no background cycle started" >&2; exit 1; }

echo "== /metrics while a background cycle hangs"
wrk -t2 -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$port/metrics"

if grep -q 'Vemora results' "$work/vemora_exporter.log"; then
  echo "note: a measurement run ended during the benchmark"
fi
echo "cycle still running at the end: $(grep -q 'All vemora measurements failed after multiple attempts' "$work/vemora_exporter.log" && echo no || echo yes)"
# For comparison under the same load: the default mode with its result cached.
# The first scrape measures against the hanging endpoint... which would take
# minutes, so this exporter gets an address with no listener: it fails at once
# and its zeros are served from the cache for 60 s.
base_port=$(free_port)
dead_port=$(free_port)
dead="https://127.0.0.1:$dead_port"
cat >"$work/base.yaml" <<YAML
address: 127.0.0.1
port: $base_port
log:
  level: info
  log_path: $work/base.log
measurement:
  endpoints:
    ping: ["$dead"]
    download: ["$dead/10MB.bin"]
    upload: ["$dead/post"]
YAML
"$exporter" --config.file="$work/base.yaml" >"$work/base.out" 2>"$work/base.err" &
pids+=($!)
for _ in $(seq 1 300); do
  curl -s -o /dev/null "http://127.0.0.1:$base_port/metrics" && break
  sleep 0.1
done
echo "== /metrics of the default mode, served from its cache"
wrk -t2 -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$base_port/metrics"

echo "last scrape while the cycle hangs:"
curl -s "http://127.0.0.1:$port/metrics" | grep -E '^vemora_(ping|probe_success|measurement_duration)'
