#!/usr/bin/env bash
# iperf3 TCP and UDP throughput in one run over three paths, each inside
# network namespaces this script makes and removes:
#   veth:  bare veth pair between two namespaces (kernel only)
#   stack: through a TUN device and the user-space stack, whose forwarder
#          hands each connection to the kernel's loopback
# Usage: iperf_compare.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build/default}
secs=${2:-5}
fwd="$build/tests/e2e/tun_stack_e2e/tun_stack_forwarder"
[ -x "$fwd" ] || { echo "build tun_stack_forwarder first ($fwd)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }

tag=bkb$$
a=${tag}a b=${tag}b s=${tag}s
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in "$a" "$b" "$s"; do ip netns del "$n" 2>/dev/null || true; done
}
trap cleanup EXIT
for n in "$a" "$b" "$s"; do ip netns add "$n"; ip -n "$n" link set lo up; done

# Bare veth.
ip link add "${tag}va" type veth peer name "${tag}vb"
ip link set "${tag}va" netns "$a"
ip link set "${tag}vb" netns "$b"
ip -n "$a" addr add 10.79.0.1/24 dev "${tag}va"
ip -n "$b" addr add 10.79.0.2/24 dev "${tag}vb"
ip -n "$a" link set "${tag}va" up mtu 9000
ip -n "$b" link set "${tag}vb" up mtu 9000
ip netns exec "$b" iperf3 -s -B 10.79.0.2 -D

# The stack: TUN in its own namespace, server on loopback there.
ip netns exec "$s" "$fwd" --tun bkb0 --offload "${BK_TUN_OFFLOAD:-1}" >/dev/null &
pids+=($!)
for _ in $(seq 50); do ip -n "$s" link show bkb0 >/dev/null 2>&1 && break; sleep 0.1; done
ip -n "$s" link set bkb0 up mtu 9000
ip -n "$s" addr add 10.78.0.1/24 dev bkb0
ip netns exec "$s" iperf3 -s -B 127.0.0.1 -D
sleep 0.5

rate() {  # namespace, target, extra iperf3 flags
  local ns=$1 target=$2
  shift 2
  ip netns exec "$ns" iperf3 -c "$target" -t "$secs" -J "$@" |
    python3 -c 'import json,sys; j=json.load(sys.stdin); e=j["end"]; s=e.get("sum_received") or e["sum"]; print("%.2f Gbit/s" % (s["bits_per_second"]/1e9))'
}

printf '%-8s %-14s %-14s %-14s\n' path tcp-up tcp-down udp-1400B
printf '%-8s %-14s %-14s %-14s\n' veth "$(rate "$a" 10.79.0.2)" "$(rate "$a" 10.79.0.2 -R)" "$(rate "$a" 10.79.0.2 -u -b 0 -l 1400)"
printf '%-8s %-14s %-14s %-14s\n' stack "$(rate "$s" 10.78.0.2)" "$(rate "$s" 10.78.0.2 -R)" "$(rate "$s" 10.78.0.2 -u -b 0 -l 1400)"
