#!/usr/bin/env bash
# Hostile-load figures of the HTTP front (loopback only; the whole of 127/8 gives
# further peer addresses): the resident memory and thread count of a serving
# process, and the latency of /healthz on fresh connections, under each load:
#  - 1,000 connections that each send up to 1 MiB of a request head that never ends;
#  - 2,000 scrapes waiting for a slow answer, then released;
#  - 4,200 keep-alive connections from one address (the lockout): fresh /healthz and
#    /metrics from another address, and /healthz from that one;
#  - 6,000 scrapes that leave with a reset during a hanging cycle, then 20 live ones;
#  - 1,000 clients that pipeline requests and never read: the server's send queues
#    and the time until each is closed (up to the 60 s write time-out).
# Prints a Markdown table.
#
# Usage: bench/hostile.sh [HEADS [SCRAPES [HOLD [DEPARTED [NONREADERS]]]]]
#        (defaults 1000 2000 4200 6000 1000)
# Needs the release build: cmake --preset release && cmake --build --preset release --target bench_hostile
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/out/build/release/bench/bench_hostile
[ -x "$bin" ] || { echo "hostile.sh: build bench_hostile first (see the usage line)" >&2; exit 1; }
# Each connection costs a descriptor on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec "$bin" "${1:-1000}" "${2:-2000}" "${3:-4200}" "${4:-6000}" "${5:-1000}"
