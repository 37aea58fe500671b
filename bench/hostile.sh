#!/usr/bin/env bash
# Hostile-load figures of the HTTP front (loopback only): the resident memory and
# thread count of a serving process with 1,000 connections that each send up to
# 1 MiB of a request head that never ends, then with 2,000 scrapes waiting for a
# slow answer, and the latency of /healthz on fresh connections during both.
# Prints a Markdown table.
#
# Usage: bench/hostile.sh [HEADS [SCRAPES]]   (defaults 1000 and 2000)
# Needs the release build: cmake --preset release && cmake --build --preset release --target bench_hostile
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/out/build/release/bench/bench_hostile
[ -x "$bin" ] || { echo "hostile.sh: build bench_hostile first (see the usage line)" >&2; exit 1; }
# Each connection costs a descriptor on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec "$bin" "${1:-1000}" "${2:-2000}"
