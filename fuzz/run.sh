#!/bin/sh
# Builds the fuzz targets (preset "fuzz", clang) and runs each for DURATION seconds.
# Usage: fuzz/run.sh DURATION
set -eu
duration=${1:?usage: fuzz/run.sh DURATION}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 2 --target flags_fuzz yaml_fuzz http_fuzz
status=0
for target in flags_fuzz yaml_fuzz http_fuzz; do
  corpus="out/fuzz-corpus/$target"
  mkdir -p "$corpus"
  echo "== $target: $duration s"
  "out/build/fuzz/fuzz/$target" -max_total_time="$duration" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="out/fuzz-corpus/$target-" \
    "$corpus" "fuzz/seeds/$target" || status=1
done
exit $status
