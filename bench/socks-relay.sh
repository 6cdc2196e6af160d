#!/usr/bin/env bash
# Relay benchmark, run by hand (not in CI): orv-proxy (server mode, no auth)
# against microsocks and dante on this machine, and hev-socks5-server when a
# build of it is in ../shared/peers/ (HEV=path overrides), with direct loopback
# connections as the physical limit. Every connection stays on 127.0.0.1.
#
#   bench/socks-relay.sh            # 3 alternating rounds, medians
#   ROUNDS=5 BENCH_SECONDS=5 bench/socks-relay.sh
#
# Prints per-round figures, then the medians and the ratios the relay is
# judged by: single-stream throughput against direct and the best peer,
# 32-worker connection rate, memory per idle relayed connection (1,000 and
# 5,000 connections) and CPU seconds per GiB.
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS="${ROUNDS:-3}"
SECS="${BENCH_SECONDS:-3}"

# The peers are needed by this benchmark only.
peers=(microsocks dante-server)
missing=()
for p in "${peers[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target orv-proxy orv-bench-socks >/dev/null
LOAD=build-bench/bin/orv-bench-socks
ORV=build-bench/bin/orv-proxy

# ../shared/peers beside the main checkout (../../shared from a worktree under wt/).
if [ -z "${HEV:-}" ]; then
  for d in ../shared ../../shared; do
    [ -x "$d/peers/hev-socks5-server" ] && { HEV="$(cd "$d/peers" && pwd)/hev-socks5-server"; break; }
  done
fi
HEV="${HEV:-}"

# Every relay holds two descriptors per connection.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Listening ports come from below the ephemeral range: after a rate test
# thousands of connections still hold ephemeral ports (TIME_WAIT), and a
# relay asked to listen on one of them would not come up.
read -r EPH_LOW _ < /proc/sys/net/ipv4/ip_local_port_range
free_port() {
  local p
  while :; do
    p=$(( 10000 + RANDOM % (EPH_LOW - 10000) ))
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

wait_port() {
  for _ in $(seq 200); do
    ss -Htln "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  echo "relay on port $1 did not come up" >&2
  return 1
}

# start_relay NAME -> sets RELAY_PID and RELAY_ADDR
start_relay() {
  local port; port=$(free_port)
  case "$1" in
    orv)
      "$ORV" -listen "127.0.0.1:$port" 2>/dev/null &
      RELAY_PID=$! ;;
    microsocks)
      microsocks -i 127.0.0.1 -p "$port" >/dev/null 2>&1 &
      RELAY_PID=$! ;;
    hev)
      printf 'main:\n  workers: %s\n  port: %s\n  listen-address: 127.0.0.1\nmisc:\n  log-level: error\n  limit-nofile: 65535\n' \
        "$(nproc)" "$port" > "$work/hev.yml"
      "$HEV" "$work/hev.yml" >/dev/null 2>&1 &
      RELAY_PID=$! ;;
    dante)
      cat > "$work/danted.conf" <<CONF
logoutput: /dev/null
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }
CONF
      danted -f "$work/danted.conf" -p "$work/danted.pid" -N 2 >/dev/null 2>&1 &
      RELAY_PID=$! ;;
  esac
  pids+=("$RELAY_PID")
  RELAY_ADDR="127.0.0.1:$port"
  wait_port "$port"
}

stop_relay() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) print 0; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

results="$work/results"
: > "$results"
record() { echo "$1 $2 $3 $round" >> "$results"; }  # metric relay value round

relays=(orv microsocks dante)
[ -n "$HEV" ] && [ -x "$HEV" ] && relays+=(hev)
for round in $(seq "$ROUNDS"); do
  # Alternate the order from round to round so drift hits every relay alike.
  shift_by=$(( (round - 1) % ${#relays[@]} ))
  order=("${relays[@]:$shift_by}" "${relays[@]:0:$shift_by}")
  echo "round $round: ${order[*]}"

  for conns in 1 8 64; do
    out=$("$LOAD" throughput --proxy direct --conns "$conns" --seconds "$SECS")
    record "tput$conns" direct "$(echo "$out" | field throughput_mbps)"
  done
  out=$("$LOAD" rate --proxy direct --workers 32 --seconds "$SECS")
  echo "  direct rate x32: $out"
  record rate direct "$(echo "$out" | field conn_per_s)"
  record p99 direct "$(echo "$out" | field p99_ms)"
  for r in "${order[@]}"; do
    start_relay "$r" || { stop_relay "$RELAY_PID"; continue; }
    for conns in 1 8 64; do
      out=$("$LOAD" throughput --proxy "$RELAY_ADDR" --conns "$conns" --seconds "$SECS" --pid "$RELAY_PID")
      echo "  $r throughput x$conns: $out"
      record "tput$conns" "$r" "$(echo "$out" | field throughput_mbps)"
      [ "$conns" = 1 ] && record cpu "$r" "$(echo "$out" | field cpu_s_per_gib)"
    done
    out=$("$LOAD" rate --proxy "$RELAY_ADDR" --workers 32 --seconds "$SECS")
    echo "  $r rate x32: $out"
    record rate "$r" "$(echo "$out" | field conn_per_s)"
    record p99 "$r" "$(echo "$out" | field p99_ms)"
    stop_relay "$RELAY_PID"
    for n in 1000 5000; do
      start_relay "$r" || { stop_relay "$RELAY_PID"; continue; }
      out=$("$LOAD" idle --proxy "$RELAY_ADDR" --conns "$n" --pid "$RELAY_PID")
      echo "  $r idle x$n: $out"
      record "idle$n" "$r" "$(echo "$out" | field idle_kb_per_conn)"
      stop_relay "$RELAY_PID"
    done
  done
done

med() { awk -v m="$1" -v r="$2" '$1==m && $2==r {print $3}' "$results" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b+0 == 0) print "n/a"; else printf "%.2f", a/b }'; }
peers_run=("${relays[@]:1}")
best_high() { local m=$1 p; for p in "${peers_run[@]}"; do med "$m" "$p"; done | sort -g | tail -1; }
best_low() { local m=$1 p; for p in "${peers_run[@]}"; do med "$m" "$p"; done | awk '$1>0' | sort -g | head -1; }

echo
echo "medians over $ROUNDS rounds ($SECS s per measurement, loopback, $(nproc) cores)"
row() {  # label, metric, whether direct has it
  local r line
  line=$(printf "%-26s %12s" "$1" "$([ "$3" = 1 ] && med "$2" direct || echo -)")
  for r in "${relays[@]}"; do line+=$(printf " %12s" "$(med "$2" "$r")"); done
  echo "$line"
}
header=$(printf "%-26s %12s" metric direct)
for r in "${relays[@]}"; do header+=$(printf " %12s" "$r"); done
echo "$header"
for m in tput1 tput8 tput64; do row "throughput MB/s ($m)" "$m" 1; done
row "conn/s, 32 workers" rate 1
row "p99 ms, 32 workers" p99 1
row "KB per idle conn (1000)" idle1000 0
row "KB per idle conn (5000)" idle5000 0
row "CPU s per GiB (1 stream)" cpu 0
echo
echo "ratios (orv-proxy; target in brackets)"
echo "  single stream / direct:        $(ratio "$(med tput1 orv)" "$(med tput1 direct)")  [>= 0.9]"
echo "  32-worker rate / direct:       $(ratio "$(med rate orv)" "$(med rate direct)")  [>= 0.5]"
echo "  single stream / best peer:     $(ratio "$(med tput1 orv)" "$(best_high tput1)")  [>= 2.5]"
echo "  32-worker rate / best peer:    $(ratio "$(med rate orv)" "$(best_high rate)")  [>= 1.5]"
echo "  idle memory / best peer, 1000: $(ratio "$(med idle1000 orv)" "$(best_low idle1000)")  [<= 0.5]"
echo "  idle memory / best peer, 5000: $(ratio "$(med idle5000 orv)" "$(best_low idle5000)")  [<= 0.5]"
echo "  CPU per GiB / best peer:       $(ratio "$(med cpu orv)" "$(best_low cpu)")  [<= 1.0]"
# The noise: the same ratio round by round (the machine may be shared).
spread() {
  awk -v m="$1" '$1==m && $2=="orv" {o[$4]=$3} $1==m && $2=="direct" {d[$4]=$3}
    END {for (r in o) if (d[r]+0 > 0) printf "%.2f ", o[r]/d[r]}' "$results" | tr ' ' '\n' | sort -g | tr '\n' ' '
}
echo "  round by round, single stream / direct: $(spread tput1)"
echo "  round by round, 32-worker rate / direct: $(spread rate)"
