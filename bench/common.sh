# Shared by the benchmark scripts (sourced, not run): a private network namespace
# with only loopback, tool checks, a scratch folder with its clean-up, free ports.
# The sourcing script sets `bench` to its own name for error lines.

# A scrape of /metrics measures; a benchmark must never reach a public endpoint.
# Re-runs the calling script inside a new network namespace (as root).
bench_enter_private_netns() {
  if [ -z "${VEMORA_BENCH_NETNS:-}" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "$bench: run as root (it needs a private network namespace)" >&2; exit 1; }
    export VEMORA_BENCH_NETNS=1
    exec unshare --net -- "$0" "$@"
  fi
  ip link set lo up
}

bench_require() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$bench: $tool is missing" >&2; exit 1; }
  done
}

# `work` is a scratch folder; every PID added to `pids` is ended on exit.
work=$(mktemp -d)
pids=()
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$bench: nothing listens on port $1" >&2
  exit 1
}
