#!/usr/bin/env bash
# iperf3 throughput on loopback in one run, over four paths:
#   direct:  iperf3 client to server
#   splice:  a plain splice(2) relay written for this comparison
#   relay:   the engine's relay (splice between plain sockets)
#   copy:    the engine's relay forced onto its pooled copy loop
# each with one stream and with four.
# Usage: relay_throughput.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build/default}
secs=${2:-5}
bin="$build/bench/net_bench"
for p in relay_tool relay_splice_plain; do
  [ -x "$bin/$p" ] || { echo "build $p first ($bin/$p)" >&2; exit 1; }
done
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# One iperf3 server per path, so no path waits for another's test to end.
srv=$(port); s2=$(port); s3=$(port); s4=$(port); sp=$(port); rl=$(port); cp=$(port)
for s in "$srv" "$s2" "$s3" "$s4"; do iperf3 -s -B 127.0.0.1 -p "$s" >/dev/null 2>&1 & pids+=($!); done
"$bin/relay_splice_plain" "$sp" "$s2" >/dev/null & pids+=($!)
"$bin/relay_tool" "$rl" "$s3" 4 >/dev/null & pids+=($!)
"$bin/relay_tool" "$cp" "$s4" 4 --copy >/dev/null & pids+=($!)
sleep 0.5

rate() {  # port, streams; the server takes one test at a time
  sleep 1
  iperf3 -c 127.0.0.1 -p "$1" -t "$secs" -P "$2" -J |
    python3 -c 'import json,sys; j=json.load(sys.stdin); print("%.2f" % (j["end"]["sum_received"]["bits_per_second"]/1e9))'
}
printf "%-8s %8s %8s %8s\n" path streams Gbit/s "of-direct"
for n in 1 4; do
  d=$(rate "$srv" "$n")
  printf "%-8s %8s %8s %8s\n" direct "$n" "$d" 1.00
  for pair in "splice:$sp" "relay:$rl" "copy:$cp"; do
    name=${pair%%:*}; p=${pair##*:}
    r=$(rate "$p" "$n")
    printf "%-8s %8s %8s %8s\n" "$name" "$n" "$r" "$(python3 -c "print('%.2f' % ($r/$d))")"
  done
done
