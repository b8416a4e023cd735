#!/usr/bin/env bash
# Resident memory per idle relayed connection: holds N connections open
# through a relay to a silent loopback server and compares the relay's
# resident set before and after, for the engine's relay and, when it is
# installed, v2ray relaying the same (dokodemo-door to freedom).
# Usage: relay_idle_memory.sh [build-dir] [connections]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build/default}
count=${2:-3000}
bin="$build/bench/net_bench"
[ -x "$bin/relay_tool" ] || { echo "build relay_tool first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
need=$((count * 2 + 64))
[ "$(ulimit -n)" -ge "$need" ] || { echo "needs $need open files (ulimit -n is $(ulimit -n))" >&2; exit 1; }
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pids=()
tmp=$(mktemp -d)
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

# A server that accepts and never answers.
srv=$(port)
python3 - "$srv" <<'PY' & pids+=($!)
import socket, sys, select
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4096)
held = []
while True:
    c, _ = s.accept(); held.append(c)
PY
sleep 0.3

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

measure() {  # name, pid, port
  local name=$1 pid=$2 p=$3
  sleep 0.5
  local before; before=$(rss "$pid")
  python3 - "$p" "$count" <<'PY' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(n):
    c = socket.create_connection(("127.0.0.1", port)); held.append(c)
time.sleep(3600)
PY
  local client=$!
  # Wait until the relay holds the connections, then let it settle.
  for _ in $(seq 100); do
    local n; n=$(ls "/proc/$pid/fd" | wc -l)
    [ "$n" -ge "$((count * 2))" ] && break
    sleep 0.1
  done
  sleep 1
  local after; after=$(rss "$pid")
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  python3 -c "print('%-8s %6d conns  %8.1f KiB per connection' % ('$name', $count, ($after-$before)/$count))"
}

rl=$(port)
"$bin/relay_tool" "$rl" "$srv" 1 >/dev/null & pids+=($!)
measure relay "$!" "$rl"

if command -v v2ray >/dev/null; then
  vp=$(port)
  cat > "$tmp/v2ray.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vp, "protocol": "dokodemo-door",
               "settings": {"address": "127.0.0.1", "port": $srv, "network": "tcp"}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
  v2ray -config "$tmp/v2ray.json" >/dev/null 2>&1 & pids+=($!)
  measure v2ray "$!" "$vp"
else
  echo "v2ray not installed: no comparison"
fi
