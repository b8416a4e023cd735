#!/bin/bash
# Requests per second for GET /proxies with 5,000 proxies, wrk on loopback.
# Usage: controller_proxies.sh <build dir> [seconds]
set -euo pipefail
build=${1:?build directory}
secs=${2:-5}
command -v wrk >/dev/null || { echo "wrk is not installed; skipping"; exit 0; }
fifo=$(mktemp -u)
mkfifo "$fifo"
out=$(mktemp)
"$build/bench/controller_bench/controller_serve" 5000 <"$fifo" >"$out" &
pid=$!
exec 3>"$fifo"
trap 'exec 3>&-; wait $pid 2>/dev/null; rm -f "$fifo" "$out"' EXIT
for _ in $(seq 100); do grep -q "^127\.0\.0\.1:" "$out" && break; sleep 0.1; done
addr=$(grep -m1 "^127\.0\.0\.1:" "$out")
echo "controller at $addr"
timeout $((secs + 10)) wrk -t2 -c16 -d"${secs}s" "http://$addr/proxies"
