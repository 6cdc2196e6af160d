#!/usr/bin/env bash
# orv-proxy under connection load, run by hand (not in CI), loopback only:
#   1. RELAYS relayed connections held open at once (one byte echoed on each,
#      twice), memory per relay, and 20 new clients served meanwhile;
#   2. STALLED connections that never greet, memory per stalled connection,
#      20 new clients served meanwhile, then how many the proxy closed by
#      its handshake time limit (30 s).
#
#   bench/proxy_load.sh                  # 10,000 of each (relays fewer when the
#   RELAYS=2000 STALLED=2000 bench/proxy_load.sh    descriptor limit is lower)
#
# Each relay costs the proxy two descriptors; the phase size is cut to what
# the hard descriptor limit of this shell allows, and the figures say so.
set -euo pipefail
cd "$(dirname "$0")/.."

RELAYS="${RELAYS:-10000}"
STALLED="${STALLED:-10000}"
WAIT_S="${WAIT_S:-40}"

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j2 --target orv-proxy orv-bench-proxy-load >/dev/null
LOAD=build-bench/bin/orv-bench-proxy-load
ORV=build-bench/bin/orv-proxy

ulimit -n "$(ulimit -Hn)"
limit=$(ulimit -n)
# Room for the listener, the event loops and the fresh clients.
max_relays=$(( (limit - 200) / 2 ))
if [ "$RELAYS" -gt "$max_relays" ]; then
  echo "descriptor limit $limit: relays cut from $RELAYS to $max_relays"
  RELAYS=$max_relays
fi
if [ "$STALLED" -gt $(( limit - 200 )) ]; then
  echo "descriptor limit $limit: stalled cut from $STALLED to $(( limit - 200 ))"
  STALLED=$(( limit - 200 ))
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$LOAD" echo "$work/echo.port" & pids+=($!)
for _ in $(seq 100); do [ -s "$work/echo.port" ] && break; sleep 0.1; done
ECHO_PORT=$(cat "$work/echo.port")

# A port below the ephemeral range, free now.
read -r EPH_LOW _ < /proc/sys/net/ipv4/ip_local_port_range
while :; do
  PORT=$(( 10000 + RANDOM % (EPH_LOW - 10000) ))
  ss -Htln "sport = :$PORT" | grep -q . || break
done
"$ORV" -listen "127.0.0.1:$PORT" 2>"$work/proxy.log" & PROXY_PID=$!; pids+=($PROXY_PID)
for _ in $(seq 100); do ss -Htln "sport = :$PORT" | grep -q . && break; sleep 0.1; done

echo "proxy pid $PROXY_PID on 127.0.0.1:$PORT, echo server on 127.0.0.1:$ECHO_PORT"
echo "relays:  $("$LOAD" relays "$PORT" "$ECHO_PORT" "$PROXY_PID" "$RELAYS")"
echo "stalled: $("$LOAD" stalled "$PORT" "$ECHO_PORT" "$PROXY_PID" "$STALLED" "$WAIT_S")"
echo "proxy rss at the end: $(awk '/VmRSS/ {print $2, $3}' /proc/$PROXY_PID/status)"
echo "proxy log lines: $(wc -l < "$work/proxy.log") ($(grep -c 'handshake from' "$work/proxy.log" || true) handshake time-outs)"
