#!/usr/bin/env bash
# How long the bundle takes to have its agent listening after a crashed run,
# against the same start after a clean end, run by hand on a release build:
#
#   bench/crash-start.sh [BUILD_DIR] [RUNS]     (defaults: build-rel, 10)
#
# Builds orv-launcher and orv-agent (Release) in BUILD_DIR when missing, lays
# out a program folder whose browser is a stand-in that runs on the bundle's
# profile, and then, RUNS times each:
#   clean: the launcher ran, was ended politely (it stops its agent), and is
#          started again;
#   crash: the launcher and its agent were killed (SIGKILL) a moment ago,
#          and the launcher is started again at once (the dying agent may
#          still answer on its address for a moment);
#   stale: the launcher alone was killed, its agent goes on running on
#          127.0.0.1:1081, and the launcher is started again.
# The time is from the launcher's start to its log line "orv-agent listening
# on 127.0.0.1:1081" (the launcher writes it when its own agent answers).
# Prints each mode's median and worst, and its ratio to the clean start.
#
# Everything runs in a network namespace of its own with only loopback, so
# the agent's fixed addresses never meet a running bundle's.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build-rel}"
runs="${2:-10}"

if [ "${ORV_CRASH_BENCH_INSIDE:-}" != 1 ]; then
  if [ ! -x "$build/bin/orv-launcher" ] || [ ! -x "$build/bin/orv-agent" ] || [ ! -x "$build/bin/orv-test-sleeper" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=ON -DORV_BUILD_DEMO=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target orv-launcher orv-agent orv-test-sleeper
  fi
  export ORV_CRASH_BENCH_INSIDE=1
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$0" "$build" "$runs"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/orv-crash-start-XXXXXX")"
launcher_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill -KILL "$launcher_pid" 2>/dev/null || true
  pkill -KILL -f "^$work/" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

root="$work/prog"
mkdir -p "$root/bin" "$root/browser" "$root/profile" "$work/data"
cp "$build/bin/orv-launcher" "$root/orv-launcher"
cp "$build/bin/orv-agent" "$root/bin/orv-agent"
# The browser stand-in sleeps, so the launcher's run goes on until it is
# ended; the profile's proxy settings are the template's.
cp "$build/bin/orv-test-sleeper" "$root/browser/firefox"
cp bundle/profile/user.js "$root/profile/"
log="$work/data/Orvane/launcher.log"

export XDG_DATA_HOME="$work/data" HOME="$work/home"
export ORV_BIN_MANIFEST_URL="http://127.0.0.1:9/none.json"
export ORV_ACCOUNT_EXTENSION_LATEST_URL="http://127.0.0.1:9/none.json"

now_ms() { date +%s%3N; }

# Starts the launcher; sets launcher_pid.
start_launcher() {
  rm -f "$log"
  "$root/orv-launcher" >/dev/null 2>&1 &
  launcher_pid=$!
}

# Waits until the launcher says its agent listens; prints the milliseconds
# since $1, or fails after 30 s.
wait_listening() {
  local t0="$1" t
  while :; do
    if [ -f "$log" ] && grep -q "orv-agent listening on 127.0.0.1:1081" "$log"; then
      t="$(now_ms)"
      echo $((t - t0))
      return 0
    fi
    if [ $(($(now_ms) - t0)) -gt 30000 ]; then
      echo "crash-start: no agent listening within 30 s; log:" >&2
      cat "$log" >&2 || true
      return 1
    fi
    sleep 0.005
  done
}

agent_pid() { pgrep -f "^$root/bin/orv-agent" | head -1; }

# Ends the running launcher in the given way and waits until it has gone.
end_run() {
  local how="$1" a
  if [ "$how" = crash ]; then
    a="$(agent_pid || true)"
    kill -KILL "$launcher_pid" ${a:+"$a"} 2>/dev/null || true
  elif [ "$how" = stale ]; then
    kill -KILL "$launcher_pid" 2>/dev/null || true
  else
    kill -TERM "$launcher_pid" 2>/dev/null || true
  fi
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=""
  if [ "$how" = clean ]; then
    # A polite end leaves nothing running.
    while [ -n "$(agent_pid || true)" ]; do sleep 0.01; done
  fi
}

# The browser stand-in of a run is left running by a kill; ended here, so
# every start finds the same machine.
end_browsers() { pkill -KILL -f "^$root/browser/" 2>/dev/null || true; }

declare -A figures
for mode in clean crash stale; do
  figures[$mode]=""
  start_launcher
  wait_listening "$(now_ms)" >/dev/null
  for i in $(seq "$runs"); do
    end_run "$mode"
    end_browsers
    t0="$(now_ms)"
    start_launcher
    ms="$(wait_listening "$t0")"
    figures[$mode]+="$ms "
    echo "$mode run $i: listening after $ms ms"
  done
  end_run clean
  end_browsers
done

stats() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[NR]}'; }
read -r clean_med clean_max <<<"$(stats "${figures[clean]}")"
echo "after a clean end:            median $clean_med ms, worst $clean_max ms"
for mode in crash stale; do
  read -r med max <<<"$(stats "${figures[$mode]}")"
  echo "after a $mode ($([ $mode = crash ] && echo "both killed" || echo "agent left running")): median $med ms, worst $max ms," \
    "$(awk -v a="$med" -v b="$clean_med" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }') of the clean start"
done
