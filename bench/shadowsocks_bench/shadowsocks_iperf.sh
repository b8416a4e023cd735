#!/usr/bin/env bash
# iperf3 through a Shadowsocks tunnel forward on loopback, in one run, for
# aes-128-gcm and chacha20-ietf-poly1305:
#   ours->ss-server    our outbound (shadowsocks_tunnel_tool) to ss-server
#   ss-tunnel          ss-tunnel to ss-server
#   ours->v2ray        our outbound to a v2ray shadowsocks server
#   v2ray->v2ray       v2ray (dokodemo-door in, shadowsocks out) to the same server
# plus the single-core AEAD limit from `openssl speed -evp`.
# Usage: shadowsocks_iperf.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build/default}
secs=${2:-5}
tool="$build/bench/shadowsocks_bench/shadowsocks_tunnel_tool"
[ -x "$tool" ] || { echo "build shadowsocks_tunnel_tool first ($tool)" >&2; exit 1; }
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
pw=bench-password

rate() {  # port
  sleep 1
  iperf3 -c 127.0.0.1 -p "$1" -t "$secs" -J |
    python3 -c 'import json,sys; j=json.load(sys.stdin); print("%.2f" % (j["end"]["sum_received"]["bits_per_second"]/1e9))'
}
ratio() { python3 -c "print('%.2f' % ($1/$2))"; }

v2server() {  # port method
  cat > "$dir/v2s-$1.json" <<JSON
{"log":{"loglevel":"none"},
 "inbounds":[{"listen":"127.0.0.1","port":$1,"protocol":"shadowsocks",
   "settings":{"method":"$2","password":"$pw","network":"tcp"}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
  v2ray -config "$dir/v2s-$1.json" >/dev/null 2>&1 & pids+=($!)
}
v2client() {  # listen server method target
  cat > "$dir/v2c-$1.json" <<JSON
{"log":{"loglevel":"none"},
 "inbounds":[{"listen":"127.0.0.1","port":$1,"protocol":"dokodemo-door",
   "settings":{"address":"127.0.0.1","port":$4,"network":"tcp"}}],
 "outbounds":[{"protocol":"shadowsocks","settings":{"servers":[
   {"address":"127.0.0.1","port":$2,"method":"$3","password":"$pw"}]}}]}
JSON
  v2ray -config "$dir/v2c-$1.json" >/dev/null 2>&1 & pids+=($!)
}
have_v2ray=1
command -v v2ray >/dev/null || have_v2ray=0

printf "%-24s %-20s %8s %8s\n" method path Gbit/s ratio
for method in aes-128-gcm chacha20-ietf-poly1305; do
  v2method=$method
  [ "$method" = chacha20-ietf-poly1305 ] && v2method=chacha20-poly1305
  ip1=$(port); ip2=$(port); ip3=$(port); ip4=$(port)
  for p in $ip1 $ip2 $ip3 $ip4; do iperf3 -s -B 127.0.0.1 -p "$p" >/dev/null 2>&1 & pids+=($!); done
  ssp=$(port); ours=$(port); tun=$(port)
  ss-server -s 127.0.0.1 -p "$ssp" -k "$pw" -m "$method" >/dev/null 2>&1 & pids+=($!)
  "$tool" "$ours" "$ssp" "$method" "$pw" "$ip1" >/dev/null & pids+=($!)
  ss-tunnel -s 127.0.0.1 -p "$ssp" -l "$tun" -b 127.0.0.1 -k "$pw" -m "$method" -L "127.0.0.1:$ip2" >/dev/null 2>&1 & pids+=($!)
  sleep 0.5
  a=$(rate "$ours"); b=$(rate "$tun")
  printf "%-24s %-20s %8s %8s\n" "$method" "ours->ss-server" "$a" "$(ratio "$a" "$b")"
  printf "%-24s %-20s %8s %8s\n" "$method" "ss-tunnel" "$b" 1.00
  if [ "$have_v2ray" = 1 ]; then
    v2p=$(port); ours2=$(port); v2c=$(port)
    v2server "$v2p" "$v2method"
    "$tool" "$ours2" "$v2p" "$method" "$pw" "$ip3" >/dev/null & pids+=($!)
    v2client "$v2c" "$v2p" "$v2method" "$ip4"
    sleep 1
    c=$(rate "$ours2"); d=$(rate "$v2c")
    printf "%-24s %-20s %8s %8s\n" "$method" "ours->v2ray" "$c" "$(ratio "$c" "$d")"
    printf "%-24s %-20s %8s %8s\n" "$method" "v2ray->v2ray" "$d" 1.00
  fi
done
echo
echo "single-core AEAD limit (openssl speed -evp, 16 KiB blocks):"
for c in aes-128-gcm chacha20-poly1305; do
  openssl speed -evp "$c" -seconds 1 -bytes 16384 2>/dev/null | tail -1
done
