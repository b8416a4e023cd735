#!/usr/bin/env bash
# The dispatcher against peers in one run, on loopback:
#   direct:  the client straight to the server
#   engine:  through tunnel_forward (rule walk, direct outbound, statistics on)
#   v2ray:   through v2ray's dokodemo-door inbound and freedom outbound
# TCP throughput with iperf3 (1 and 4 streams), short connections per second
# with wrk to nginx (when wrk is installed), UDP packets per second with
# iperf3 -u.
# Usage: tunnel_throughput.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build/default}
secs=${2:-5}
fwd="$build/bench/tunnel_bench/tunnel_forward"
[ -x "$fwd" ] || { echo "build tunnel_forward first ($fwd)" >&2; exit 1; }
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

v2ray_forward() {  # listen-port target-port: dokodemo-door to freedom, TCP and UDP
  cat >"$tmp/v2ray-$1.json" <<JSON
{"log":{"loglevel":"none"},
 "inbounds":[{"listen":"127.0.0.1","port":$1,"protocol":"dokodemo-door",
   "settings":{"address":"127.0.0.1","port":$2,"network":"tcp,udp"}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
  v2ray -config "$tmp/v2ray-$1.json" >/dev/null 2>&1 &
  pids+=($!)
}

# One iperf3 server per path, so no path waits for another's test to end.
sd=$(port); se=$(port); sv=$(port); pe=$(port); pv=$(port)
for s in "$sd" "$se" "$sv"; do iperf3 -s -B 127.0.0.1 -p "$s" >/dev/null 2>&1 & pids+=($!); done
"$fwd" "$pe" "$se" >/dev/null & pids+=($!)
have_v2ray=0
if command -v v2ray >/dev/null; then v2ray_forward "$pv" "$sv"; have_v2ray=1; fi
sleep 1

tcp_rate() {  # port, streams; one retry when the server was still busy
  local out
  for _ in 1 2; do
    sleep 1
    out=$(iperf3 -c 127.0.0.1 -p "$1" -t "$secs" -P "$2" -J |
      python3 -c 'import json,sys; j=json.load(sys.stdin); print("%.2f" % (j["end"]["sum_received"]["bits_per_second"]/1e9) if "sum_received" in j["end"] else "err:" + j.get("error", "?"))')
    case "$out" in err:*) echo "$out" >&2 ;; *) echo "$out"; return ;; esac
  done
  echo 0
}
udp_pps() {  # port: datagrams of 1200 bytes at full speed, received per second
  local out
  for _ in 1 2; do
    sleep 1
    out=$(iperf3 -c 127.0.0.1 -p "$1" -u -b 0 -l 1200 -t "$secs" -J |
      python3 -c 'import json,sys; j=json.load(sys.stdin); s=j["end"].get("sum"); print("%.0f" % ((s["packets"]-s["lost_packets"])/s["seconds"]) if s else "err:" + j.get("error", "?"))')
    case "$out" in err:*) echo "$out" >&2 ;; *) echo "$out"; return ;; esac
  done
  echo 0
}
ratio() { python3 -c "print('%.2f' % ($1/$2))"; }

paths=("engine:$pe")
[ "$have_v2ray" = 1 ] && paths+=("v2ray:$pv")

printf "%-8s %-10s %10s %9s\n" path test value of-direct
for n in 1 4; do
  d=$(tcp_rate "$sd" "$n")
  printf "%-8s %-10s %10s %9s\n" direct "tcp-P$n" "$d" 1.00
  for pair in "${paths[@]}"; do
    r=$(tcp_rate "${pair##*:}" "$n")
    printf "%-8s %-10s %10s %9s\n" "${pair%%:*}" "tcp-P$n" "$r" "$(ratio "$r" "$d")"
  done
done

d=$(udp_pps "$sd")
printf "%-8s %-10s %10s %9s\n" direct udp-pps "$d" 1.00
for pair in "${paths[@]}"; do
  r=$(udp_pps "${pair##*:}")
  printf "%-8s %-10s %10s %9s\n" "${pair%%:*}" udp-pps "$r" "$(ratio "$r" "$d")"
done

if command -v wrk >/dev/null; then
  ng=$(port); we=$(port); wv=$(port)
  mkdir -p "$tmp/www" && echo ok >"$tmp/www/index.html"
  cat >"$tmp/nginx.conf" <<NGX
daemon off; worker_processes 2; pid $tmp/nginx.pid; error_log /dev/null;
events { worker_connections 4096; }
http { access_log off; keepalive_timeout 0;
  client_body_temp_path $tmp; proxy_temp_path $tmp; fastcgi_temp_path $tmp; uwsgi_temp_path $tmp; scgi_temp_path $tmp;
  server { listen 127.0.0.1:$ng; root $tmp/www; } }
NGX
  nginx -c "$tmp/nginx.conf" -e /dev/null & pids+=($!)
  "$fwd" "$we" "$ng" >/dev/null & pids+=($!)
  [ "$have_v2ray" = 1 ] && v2ray_forward "$wv" "$ng"
  sleep 1
  cps() {  # port: requests per second, one connection per request
    wrk -t 2 -c 32 -d "${secs}s" -H "Connection: close" "http://127.0.0.1:$1/" |
      awk '/Requests\/sec/ {print $2}'
  }
  d=$(cps "$ng")
  printf "%-8s %-10s %10s %9s\n" direct conn/s "$d" 1.00
  wpaths=("engine:$we")
  [ "$have_v2ray" = 1 ] && wpaths+=("v2ray:$wv")
  for pair in "${wpaths[@]}"; do
    r=$(cps "${pair##*:}")
    printf "%-8s %-10s %10s %9s\n" "${pair%%:*}" conn/s "$r" "$(ratio "$r" "$d")"
  done
fi
