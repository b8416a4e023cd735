#!/usr/bin/env bash
# iperf3 through the HTTP, SOCKS5 and SSH outbounds on loopback, each next to
# the same proxy reached by a standard client, in one run:
#   http    ours -> tinyproxy       socat PROXY (HTTP CONNECT) -> tinyproxy
#   socks5  ours -> danted          socat SOCKS4 -> danted (socat has no SOCKS5;
#                                   after the handshake the relayed bytes are the same)
#   ssh     ours -> sshd            ssh -L -> sshd (its default cipher, and the one libssh2 uses)
# plus the direct path (no proxy) for scale. Dial latency against a raw
# connect() is the outbound_dial_bench Google Benchmark.
# Usage: outbound_iperf.sh [build-dir] [seconds]   (root: sshd and danted)
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build/default}
secs=${2:-5}
tool="$build/bench/outbound_iperf/outbound_tunnel_tool"
[ -x "$tool" ] || { echo "build outbound_tunnel_tool first ($tool)" >&2; exit 1; }
for c in iperf3 socat tinyproxy danted /usr/sbin/sshd ssh ssh-keygen; do
  command -v "$c" >/dev/null || { echo "missing $c (bash scripts/install-deps.sh)" >&2; exit 1; }
done
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
dir=$(mktemp -d)
chmod 755 "$dir"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

# Looks for the listening socket instead of connecting: a probe through a
# forward would reach iperf3 and take its one test slot.
wait_port() {  # port
  for _ in $(seq 200); do
    [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}
rate() {  # port
  wait_port "$1"
  timeout $((secs + 20)) iperf3 -c 127.0.0.1 -p "$1" -t "$secs" -J |
    python3 -c 'import json,sys; j=json.load(sys.stdin); print("%.2f" % (j["end"]["sum_received"]["bits_per_second"]/1e9))'
}
ratio() { python3 -c "print('%.2f' % ($1/$2))"; }

# Peers.
# One iperf3 server per path: a test that ends badly cannot leave a busy
# server to the next one.
servers=()
for _ in 1 2 3 4 5 6 7 8; do
  p=$(port)
  iperf3 -s -B 127.0.0.1 -p "$p" >"$dir/iperf3-$p.log" 2>&1 & pids+=($!)
  servers+=("$p")
done
ip=${servers[0]}
tp=$(port)
printf 'Port %s\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\nUser nobody\nGroup nogroup\nLogLevel Critical\n' "$tp" \
  > "$dir/tinyproxy.conf"
tinyproxy -d -c "$dir/tinyproxy.conf" >/dev/null 2>&1 & pids+=($!)
dp=$(port)
cat > "$dir/danted.conf" <<CONF
logoutput: /dev/null
internal: 127.0.0.1 port = $dp
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }
CONF
danted -f "$dir/danted.conf" -N 1 -p "$dir/danted.pid" >/dev/null 2>&1 & pids+=($!)
sp=$(port)
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$dir/host"
ssh-keygen -q -t ed25519 -N '' -f "$dir/user"
cp "$dir/user.pub" "$dir/authorized_keys"
cat > "$dir/sshd_config" <<CONF
Port $sp
ListenAddress 127.0.0.1
HostKey $dir/host
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin yes
PasswordAuthentication no
AllowTcpForwarding yes
CONF
/usr/sbin/sshd -D -e -f "$dir/sshd_config" >/dev/null 2>&1 & pids+=($!)
for p in "${servers[@]}" $tp $dp $sp; do wait_port "$p"; done

# Forwards to the iperf3 server.
ours_http=$(port); ref_http=$(port); ours_socks=$(port); ref_socks=$(port); ours_ssh=$(port); ref_ssh=$(port)
ref_ssh_ctr=$(port)
"$tool" http "$ours_http" "$tp" "${servers[1]}" >/dev/null & pids+=($!)
socat -lf /dev/null "TCP-LISTEN:$ref_http,bind=127.0.0.1,reuseaddr,fork" "PROXY:127.0.0.1:127.0.0.1:${servers[2]},proxyport=$tp" & pids+=($!)
"$tool" socks5 "$ours_socks" "$dp" "${servers[3]}" >/dev/null & pids+=($!)
socat -lf /dev/null "TCP-LISTEN:$ref_socks,bind=127.0.0.1,reuseaddr,fork" "SOCKS4:127.0.0.1:127.0.0.1:${servers[4]},socksport=$dp" & pids+=($!)
"$tool" ssh "$ours_ssh" "$sp" "${servers[5]}" root "$dir/user" >/dev/null & pids+=($!)
ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -i "$dir/user" -p "$sp" -L "127.0.0.1:$ref_ssh:127.0.0.1:${servers[6]}" root@127.0.0.1 & pids+=($!)
# libssh2 1.10 has neither AES-GCM nor chacha20-poly1305: it settles on
# aes256-ctr with hmac-sha2-256, so ssh -L is measured with that pair too.
ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -c aes256-ctr -m hmac-sha2-256 \
  -i "$dir/user" -p "$sp" -L "127.0.0.1:$ref_ssh_ctr:127.0.0.1:${servers[7]}" root@127.0.0.1 & pids+=($!)

printf "%-8s %-28s %8s %8s\n" kind path Gbit/s ratio
direct=$(rate "$ip")
printf "%-8s %-28s %8s %8s\n" none "direct" "$direct" -
a=$(rate "$ours_http"); b=$(rate "$ref_http")
printf "%-8s %-28s %8s %8s\n" http "ours -> tinyproxy" "$a" "$(ratio "$a" "$b")"
printf "%-8s %-28s %8s %8s\n" http "socat PROXY -> tinyproxy" "$b" 1.00
a=$(rate "$ours_socks"); b=$(rate "$ref_socks")
printf "%-8s %-28s %8s %8s\n" socks5 "ours -> danted" "$a" "$(ratio "$a" "$b")"
printf "%-8s %-28s %8s %8s\n" socks5 "socat SOCKS4 -> danted" "$b" 1.00
a=$(rate "$ours_ssh"); b=$(rate "$ref_ssh")
c=$(rate "$ref_ssh_ctr")
printf "%-8s %-28s %8s %8s\n" ssh "ours -> sshd" "$a" "$(ratio "$a" "$b")"
printf "%-8s %-28s %8s %8s\n" ssh "ssh -L -> sshd" "$b" 1.00
printf "%-8s %-28s %8s %8s\n" ssh "ours (vs same cipher)" "$a" "$(ratio "$a" "$c")"
printf "%-8s %-28s %8s %8s\n" ssh "ssh -L aes256-ctr/sha2-256" "$c" 1.00

bench_bin="$build/bench/outbound_bench/outbound_dial_bench"
if [ -x "$bench_bin" ]; then
  echo
  echo "dial latency on loopback (raw connect() vs the dialer and the direct outbound):"
  "$bench_bin" --benchmark_min_time=0.2 2>/dev/null | grep '^BM_'
fi
