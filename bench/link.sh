#!/usr/bin/env bash
# The link emulator measured against its own settings: the highest rate it
# carries on this machine (its ceiling), and how close it keeps to the set
# rate, round trip, loss, delay variation and buffer depth.
#
#   sudo bench/link.sh [BUILD_DIR] [quick]
#
# BUILD_DIR defaults to out/build/release (needs the targets bench_link and
# vemora_linkemu); "quick" shortens each transfer to 2 s, for a look rather than
# figures. Prints markdown tables; the full run takes about three minutes.
# Every link is two network namespaces of its own, removed when done.
#
# Benchmarks that run over the emulator mark the cases above the ceiling:
# `bench_link ceiling` prints the two ceilings ("forwarder N", "https N", in
# Mbit/s of link rate), and bench/link_env.sh's
# link_overloaded tells after a run whether the forwarder kept up with it.
set -euo pipefail

build=${1:-out/build/release}
quick=${2:-}

if [[ $(id -u) -ne 0 ]]; then
  echo "link.sh: needs root (network namespaces, TUN devices)" >&2
  exit 1
fi
tool=$build/bench/bench_link
[[ -x $tool && -x $build/tests/vemora_linkemu ]] || {
  echo "link.sh: build the targets bench_link and vemora_linkemu in $build first" >&2
  exit 1
}
command -v curl >/dev/null || { echo "link.sh: curl is missing" >&2; exit 1; }
exec "$tool" table $quick
