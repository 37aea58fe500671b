# An emulated link for benchmark scripts (sourced, not run): a client and a
# server network namespace joined by the tests' forwarder, vemora_linkemu, the
# same link the tests' LinkEmulator sets up. Needs root.
#
#   link_up NAME BUILD_DIR DOWN UP [HOST...]
#       Namespaces NAME-c (client) and NAME-s (server), joined by a link whose
#       directions are DOWN (server to client) and UP, each a list such as
#       "delay=10ms,jitter=2ms,rate=20mbit,buffer=256,loss=1%" (keys optional;
#       see tests/support/link_model.hpp). The client reaches the server at
#       198.18.0.2, which the server's loopback answers, so servers listening on
#       127.0.0.1 there are reachable; each HOST resolves to it in the client
#       namespace (`ip netns exec` uses /etc/netns/NAME-c/hosts). Sets
#       link_client, link_server (namespace names) and link_address.
#   link_counters
#       The forwarder's counters now, "key value" lines (down.packets, up.lost,
#       down.late, ...).
#   link_overloaded
#       Succeeds when the forwarder could not keep up since the link came up
#       (the rule of LinkStats::Overloaded): it dropped packets the settings
#       did not ask for, delivered more than 5 % (and more than 10) of them over
#       1 ms late or any over 20 ms late, or a thread of it was busy over 90 %
#       of the time. A figure measured then is not the set link's: mark it.
#       Call link_down and link_up between cases, so each is judged alone.
#   link_down
#       Ends the forwarder, removes both namespaces. link_up registers it to run
#       on exit as well.
#
# The forwarder runs its threads at real-time priority 10 (LINK_REALTIME=0 for
# none). bench_link ceiling (bench/link.sh) measures the highest rate it carries.

link_client=
link_server=
link_address=198.18.0.2
link_pid=
link_dir=

link_up() {
  local name=$1 build=$2 down=$3 up=$4
  shift 4
  local forwarder=$build/tests/vemora_linkemu
  [[ -x $forwarder ]] || { echo "link_env: $forwarder not built" >&2; return 1; }
  link_client=$name-c
  link_server=$name-s
  link_dir=$(mktemp -d)
  trap link_down EXIT
  local ns
  for ns in "$link_client" "$link_server"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  mkdir -p "/etc/netns/$link_client"
  {
    printf '127.0.0.1\tlocalhost\n'
    local host
    for host in "$@"; do printf '%s\t%s\n' "$link_address" "$host"; done
  } >"/etc/netns/$link_client/hosts"
  local realtime=()
  [[ ${LINK_REALTIME:-10} != 0 ]] && realtime=(--realtime "${LINK_REALTIME:-10}")
  "$forwarder" --client-ns "$link_client" --server-ns "$link_server" --down "$down" --up "$up" \
    --server-loopback --stats "$link_dir/stats" "${realtime[@]}" >"$link_dir/log" 2>&1 &
  link_pid=$!
  local _
  for _ in $(seq 200); do
    grep -qx ready "$link_dir/log" && return 0
    kill -0 "$link_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "link_env: the forwarder did not come up: $(cat "$link_dir/log")" >&2
  return 1
}

link_counters() {
  local seq=0 _
  [[ -s $link_dir/stats ]] && seq=$(awk '$1 == "seq" { print $2 }' "$link_dir/stats")
  kill -USR1 "$link_pid"
  for _ in $(seq 500); do
    if [[ -s $link_dir/stats ]] &&
      awk -v old="$seq" '$1 == "seq" { exit !($2 > old) }' "$link_dir/stats"; then
      cat "$link_dir/stats"
      return 0
    fi
    sleep 0.01
  done
  echo "link_env: the forwarder wrote no counters" >&2
  return 1
}

link_overloaded() {
  link_counters | awk '
    { split($1, k, "."); v[k[1], k[2]] = $2; if ($1 == "seconds") seconds = $2 }
    END {
      split("down up", dirs, " ")
      for (i = 1; i <= 2; i++) {
        d = dirs[i]
        if (v[d, "ring_drops"] + v[d, "kernel_drops"] + v[d, "write_errors"] + v[d, "stalled"] > 0) exit 0
        limit = v[d, "delivered"] / 20
        if (limit < 10) limit = 10
        if (v[d, "late"] > limit) exit 0
        if (seconds > 0.5 && v[d, "cpu_seconds"] > 0.9 * seconds) exit 0
      }
      exit 1
    }'
}

link_down() {
  if [[ -n $link_pid ]]; then
    kill "$link_pid" 2>/dev/null && wait "$link_pid" 2>/dev/null
    link_pid=
  fi
  local ns
  for ns in "$link_client" "$link_server"; do
    [[ -n $ns ]] || continue
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  link_client= link_server=
  [[ -n $link_dir ]] && rm -rf "$link_dir"
  link_dir=
  return 0
}
