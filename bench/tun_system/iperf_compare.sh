#!/usr/bin/env bash
# iperf3 TCP and UDP throughput in one run, bare veth pair against the same
# pair with the TUN inbound's "system" stack in front (auto-route, the
# engine relaying to the server through the veth), without and with the
# device's offloads (gso), and the ratios. Runs in
# network namespaces this script makes and removes.
# Usage: iperf_compare.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build/default}
secs=${2:-5}
engine="$build/tests/e2e/tun_listener/tun_engine"
[ -x "$engine" ] || { echo "build tun_engine first ($engine)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "needs iperf3" >&2; exit 1; }

tag=bkts$$
a=${tag}a b=${tag}b
server=198.51.100.80
cleanup() {
  jobs -p | xargs -r kill 2>/dev/null || true
  wait 2>/dev/null || true
  for n in "$a" "$b"; do ip netns del "$n" 2>/dev/null || true; done
}
trap cleanup EXIT
for n in "$a" "$b"; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add "${tag}va" type veth peer name "${tag}vb"
ip link set "${tag}va" netns "$a"
ip link set "${tag}vb" netns "$b"
ip -n "$a" addr add 10.79.0.1/24 dev "${tag}va"
ip -n "$b" addr add 10.79.0.2/24 dev "${tag}vb"
ip -n "$a" link set "${tag}va" up
ip -n "$b" link set "${tag}vb" up
ip -n "$b" addr add "$server/32" dev lo
ip -n "$a" route add default via 10.79.0.2
# In the foreground of a job (not -D), so the clean-up ends it.
ip netns exec "$b" iperf3 -s -B "$server" >/dev/null 2>&1 &

rate() {  # extra iperf3 flags
  ip netns exec "$a" timeout $((secs + 20)) iperf3 -c "$server" -t "$secs" -J "$@" |
    python3 -c '
import json, sys
e = json.load(sys.stdin).get("end", {})
if "sum_received" in e:
    bps = e["sum_received"]["bits_per_second"]
elif "sum" in e:  # UDP: what arrived, not what was sent
    bps = e["sum"]["bits_per_second"] * (1 - e["sum"].get("lost_percent", 0) / 100)
else:
    bps = 0
print("%.3f" % (bps / 1e9))'
}
measure() {
  echo "$(rate) $(rate -R) $(rate -u -b 0 -l 1400)"
}

sleep 0.3
read -r bare_up bare_down bare_udp <<<"$(measure)"

# Through the engine; $1 names the variant, the rest are extra engine flags.
through_tun() {
  local log="/tmp/$tag-engine.log"
  shift
  ip netns exec "$a" "$engine" --device bkts0 --inet4 198.18.0.1/30 --auto-route --auto-detect-interface "$@" \
    >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do grep -q '^ready' "$log" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ready' "$log" || { cat "$log" >&2; exit 1; }
  ip netns exec "$a" ip route get "$server" | grep -q bkts0 || { echo "route does not use the tun" >&2; exit 1; }
  measure
  # Numbers from a path the engine no longer serves would be the bare ones.
  kill -0 "$pid" 2>/dev/null || { echo "the engine died:" >&2; tail -20 "$log" >&2; exit 1; }
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -f "$log"
}
read -r tun_up tun_down tun_udp <<<"$(through_tun plain)"
read -r gso_up gso_down gso_udp <<<"$(through_tun gso --gso)"

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (b/a if a else 0))" "$1" "$2"; }
printf '%-10s %-12s %-12s %-12s\n' path tcp-up tcp-down udp-1400B
printf '%-10s %-12s %-12s %-12s\n' veth "$bare_up" "$bare_down" "$bare_udp"
printf '%-10s %-12s %-12s %-12s\n' tun-system "$tun_up" "$tun_down" "$tun_udp"
printf '%-10s %-12s %-12s %-12s\n' tun-gso "$gso_up" "$gso_down" "$gso_udp"
printf '%-10s %-12s %-12s %-12s\n' ratio "$(ratio "$bare_up" "$tun_up")" "$(ratio "$bare_down" "$tun_down")" \
  "$(ratio "$bare_udp" "$tun_udp")"
printf '%-10s %-12s %-12s %-12s\n' ratio-gso "$(ratio "$bare_up" "$gso_up")" "$(ratio "$bare_down" "$gso_down")" \
  "$(ratio "$bare_udp" "$gso_udp")"
echo "(Gbit/s; ratio = tun / veth)"
