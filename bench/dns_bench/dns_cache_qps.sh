#!/bin/bash
# Cache-hit throughput of the local DNS server against dnsmasq and unbound
# serving the same names from their caches, in one run on loopback.
# Usage: dns_cache_qps.sh <build dir> [seconds]
set -euo pipefail
build=${1:?build dir}
secs=${2:-5}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
up=$(free_port); ours=$(free_port); masq=$(free_port); ub=$(free_port)

names=""
for i in $(seq 1 50); do names+="  local-data: \"h$i.bench.test. 300 IN A 192.0.2.$i\"\n"; done
# The upstream holds the names; the three caches in front of it are measured.
cat > "$work/upstream.conf" <<CONF
server:
  interface: 127.0.0.1@$up
  port: $up
  do-daemonize: no
  use-syslog: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: ""
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "bench.test." static
$(printf "$names")
remote-control:
  control-enable: no
CONF
cat > "$work/cache.conf" <<CONF
server:
  interface: 127.0.0.1@$ub
  port: $ub
  do-daemonize: no
  use-syslog: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: ""
  do-ip6: no
  num-threads: 1
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@$up
remote-control:
  control-enable: no
CONF
/usr/sbin/unbound -d -c "$work/upstream.conf" & pids+=($!)
/usr/sbin/unbound -d -c "$work/cache.conf" & pids+=($!)
/usr/sbin/dnsmasq -k --no-resolv --no-hosts --port="$masq" --listen-address=127.0.0.1 --bind-interfaces \
  --server="127.0.0.1#$up" --cache-size=10000 --pid-file="$work/dnsmasq.pid" & pids+=($!)
"$build/bench/dns_bench/dns_local_server" "$ours" "127.0.0.1:$up" 1 & pids+=($!)
sleep 1

for i in $(seq 1 50); do echo "h$i.bench.test A"; done > "$work/queries"
run() {  # port -> queries per second (after one warm-up pass fills the cache)
  dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -n 1 >/dev/null 2>&1 || true
  dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "$secs" -c 4 -q 200 2>/dev/null |
    awk '/Queries per second/ {print $4}'
}
q_ours=$(run "$ours"); q_masq=$(run "$masq"); q_ub=$(run "$ub")
echo "local server: $q_ours qps"
echo "dnsmasq:      $q_masq qps"
echo "unbound:      $q_ub qps"
awk -v a="$q_ours" -v b="$q_masq" -v c="$q_ub" 'BEGIN {
  printf "ratio local/dnsmasq: %.2f\nratio local/unbound: %.2f\n", a / b, a / c }'
