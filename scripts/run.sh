#!/usr/bin/env bash
# Sets up a fresh machine and runs Orvane: installs the packages, builds the
# release programs, lays out the program folder (build/bundle) and starts
# orv-launcher, which starts the agent and Firefox.
#
#   scripts/run.sh                    the bundle on the embedded demo (below)
#   scripts/run.sh --exit-after N     the same, ending Firefox after N seconds
#   scripts/run.sh --prebuilt ...     the same with the programs already built
#                                     in the build folder (no install, no build)
#   scripts/run.sh proxy [OPTIONS]    orv-proxy alone (server mode on :1080;
#                                     see README for its options)
#   scripts/run.sh move-exit          while a demo runs: the demo order moves
#                                     to the second demo exit (the next
#                                     /connect gets it); restore-exit: back
#
# The demo: no vendor service is needed. A stand-in ERP service hands out the
# tunnel parameters of a demo order, an orv-proxy server on loopback is the
# exit, and the bundle's tunnel program chains to it. Once the agent answers,
# the demo connects as the account extension would, so Firefox's pages leave
# through the demo exit. The whole demo runs in a network namespace that has
# only loopback: nothing it starts can reach another machine. Its data folder
# is build/demo-data, so a real installation's profile is never touched.
# Without a display it runs Firefox on a virtual display (Xvfb) and saves a
# screenshot of the window once the session is up. A second demo exit runs
# beside the first; the stand-in ERP service hands out whichever the file
# build/demo-data/demo-exit names (move-exit, restore-exit). Each exit has a
# stand-in IP lookup service of its own, so the agent's start page shows the
# exit's (made-up) public address.
# Ending Firefox (or Ctrl+C here) ends the launcher, which stops the agent;
# the demo services stop with it.
# Signed updates: the build makes a demo key pair with orv-sign (kept in
# build/demo-keys) and trusts its public key in the bundle's update-keys.pub;
# with ORV_DEMO_SIGNED_UPDATE=1 the demo ERP service publishes a signed bundle
# update (the same agent under a higher version), which the launcher applies.
# ORV_DEMO_TAMPERED_UPDATE=1 serves that manifest changed after signing: the
# launcher refuses it and says why in its log.
# ORV_RUN_BUILD_DIR picks another build folder than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build="${ORV_RUN_BUILD_DIR:-$root/build}"

if [ "${1:-}" = "proxy" ]; then
  shift
  scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target orv-proxy
  exec "$build/bin/orv-proxy" "$@"
fi

# The demo order's exit, read by the stand-in ERP service at every request:
# nothing to build, and no need to enter the demo's network namespace.
case "${1:-}" in
  move-exit)
    mkdir -p "$build/demo-data"
    echo second >"$build/demo-data/demo-exit"
    echo "[demo] the order DEMO-0001 is on the second exit 127.0.0.2:18443 from its next /connect"
    exit 0 ;;
  restore-exit)
    rm -f "$build/demo-data/demo-exit"
    echo "[demo] the order DEMO-0001 is on the first exit 127.0.0.1:18443 from its next /connect"
    exit 0 ;;
esac

exit_after=""
while [ $# -gt 0 ]; do
  case "$1" in
    --exit-after) exit_after="${2:?--exit-after needs a number of seconds}"; shift 2 ;;
    --prebuilt) prebuilt=1; shift ;;
    --inside-namespace) inside=1; shift ;;
    -h|--help) sed -n '2,35p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

if [ -z "${inside:-}" ]; then
  if [ -z "${prebuilt:-}" ]; then
    scripts/install-deps.sh
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF -DORV_BUILD_DEMO=ON >/dev/null
    cmake --build "$build" -j"$(nproc)" --target orv-launcher orv-agent orv-proxy orv-demo-tunnel orv-demo-erp orv-demo-lookup orv-sign
  fi
  scripts/bundle.sh "$build" "$build/bundle" >/dev/null
  # The demo's release key: made once, trusted by the demo bundle.
  keys="$build/demo-keys"
  if [ ! -f "$keys/demo-update.key" ]; then
    mkdir -p "$keys"
    "$build/bin/orv-sign" keygen "$keys/demo-update.pub" "$keys/demo-update.key" >/dev/null
  fi
  cp "$keys/demo-update.pub" "$build/bundle/update-keys.pub"
  args=(--inside-namespace)
  [ -z "$exit_after" ] || args+=(--exit-after "$exit_after")
  inner='ip link set lo up && exec "$@"'
  if unshare -n true 2>/dev/null; then
    exec unshare -n -- sh -c "$inner" sh "$0" "${args[@]}"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn -- sh -c "$inner" sh "$0" "${args[@]}"
  fi
  echo "run.sh: cannot create a loopback-only network namespace for the demo (needs root or user namespaces)" >&2
  exit 1
fi

# ---- inside the loopback-only namespace ----
bundle="$build/bundle"
demo="$build/demo-data"
logs="$demo/demo-logs"
mkdir -p "$demo" "$logs"
say() { printf '[demo] %s\n' "$*"; }

pids=()
cleanup() {
  trap - EXIT INT TERM
  # Firefox first: the launcher sees the session end and stops the agent.
  if [ -n "${launcher_pid:-}" ] && kill -0 "$launcher_pid" 2>/dev/null; then
    end_firefox
    for _ in $(seq 1 100); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$launcher_pid" 2>/dev/null || true
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'say "stopping"; exit 0' INT TERM

# The bundle's browser, found by the profile it holds (see the library).
firefox_exe="$(readlink -f "$bundle/browser/firefox")"
profile="$demo/Orvane/profile"
. "$root/scripts/browser-session.sh"

# A virtual display when there is none.
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 99); do [ -e "/tmp/.X11-unix/X$n" ] || { disp=":$n"; break; }; done
  Xvfb "${disp:?no free display number}" -noreset -screen 0 1280x800x24 -nolisten tcp >"$logs/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY="$disp"
  wait_for 10 test -e "/tmp/.X11-unix/X${disp#:}" || { echo "run.sh: Xvfb did not start ($logs/xvfb.log)" >&2; exit 1; }
  virtual=1
  say "no display: Firefox runs on the virtual display $DISPLAY"
fi

say "DEMO MODE: the ERP service and the exit are stand-ins on this machine (loopback only)"
token="$(openssl rand -hex 16)"
auth="$(openssl rand -hex 16)"
exit_addr="127.0.0.1:18443"
# The second exit, where `scripts/run.sh move-exit` sends the order; every
# run starts on the first.
exit2_addr="127.0.0.2:18443"
rm -f "$demo/demo-exit"

# Each demo exit has a stand-in for the IP lookup service the agent asks
# (ip-api.com, plain HTTP), which answers with that exit's made-up public
# address. The exit looks names up in a hosts file of its own (its own mount
# namespace), where ip-api.com is its stand-in's loopback address: so the
# start page shows the exit the traffic really leaves by.
exit_ip="203.0.113.10"
exit2_ip="203.0.113.20"
"$build/bin/orv-demo-lookup" -listen 127.0.0.11:80 -ip "$exit_ip" -country 演示一 -region 本机 -city 回环 \
  >"$logs/lookup.out" 2>"$logs/lookup.log" &
pids+=($!)
"$build/bin/orv-demo-lookup" -listen 127.0.0.12:80 -ip "$exit2_ip" -country 演示二 -region 本机 -city 回环 \
  >"$logs/lookup2.out" 2>"$logs/lookup2.log" &
pids+=($!)
start_exit() {
  local addr="$1" lookup="$2" log="$3" hosts="$demo/hosts-$1"
  printf '127.0.0.1 localhost\n%s ip-api.com\n' "$lookup" >"$hosts"
  if unshare -m true 2>/dev/null; then
    ORV_PROXY_PASS="$auth" unshare -m -- sh -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' sh "$hosts" \
      "$build/bin/orv-proxy" -listen "$addr" -user orvane-demo 2>"$log" &
  else
    say "no mount namespace here: the exit $addr looks names up as the system does, and its address stays unknown"
    ORV_PROXY_PASS="$auth" "$build/bin/orv-proxy" -listen "$addr" -user orvane-demo 2>"$log" &
  fi
  pids+=($!)
}
start_exit "$exit_addr" 127.0.0.11 "$logs/exit.log"
updates="$demo/updates"
rm -rf "$updates"
mkdir -p "$updates"
# A bundle update is published only when asked for: applying one ends the
# running agents by name, as a real update does.
publish_update=0
for v in ORV_DEMO_SIGNED_UPDATE ORV_DEMO_TAMPERED_UPDATE ORV_DEMO_BROKEN_UPDATE; do
  [ "${!v:-}" != 1 ] || publish_update=1
done
erp_update_args=()
if [ "$publish_update" = 1 ]; then
  erp_update_args=(-update-dir "$updates")
  [ "${ORV_DEMO_TAMPERED_UPDATE:-}" != 1 ] || erp_update_args+=(-tampered-update)
fi
start_exit "$exit2_addr" 127.0.0.12 "$logs/exit2.log"
ORV_DEMO_TOKEN="$token" ORV_DEMO_AUTH="$auth" "$build/bin/orv-demo-erp" -listen 127.0.0.1:0 -exit "$exit_addr" \
  -exit2 "$exit2_addr" -exit-choice "$demo/demo-exit" "${erp_update_args[@]}" >"$logs/erp.out" 2>"$logs/erp.log" &
pids+=($!)
wait_for 10 grep -q '^listening on ' "$logs/erp.out" || { echo "run.sh: demo ERP did not start" >&2; exit 1; }
erp="http://$(sed -n 's/^listening on //p' "$logs/erp.out")"

# The signed bundle update: the same agent under a higher version, its
# manifest signed with the demo key once the ERP's address is known. With
# ORV_DEMO_BROKEN_UPDATE=1 it is a bundle 99.0 whose agent cannot start (the
# demo ERP program, which without its options prints its usage and ends):
# the launcher puts the previous agent back and skips 99.0 from then on.
if [ "$publish_update" = 1 ]; then
  update_version=1.0.1
  update_agent="$bundle/bin/orv-agent"
  if [ "${ORV_DEMO_BROKEN_UPDATE:-}" = 1 ]; then
    update_version=99.0
    update_agent="$build/bin/orv-demo-erp"
  fi
  cp "$update_agent" "$updates/orv-agent"
  agent_sha="$(sha256sum "$updates/orv-agent" | cut -d' ' -f1)"
  # Signed for this product and system, valid for a week.
  agent_size="$(stat -c %s "$updates/orv-agent")"
  printf '{"version":"%s","product":"orvane","platform":"linux","expires":"%s","files":[{"name":"orv-agent","url":"%s","sha256":"%s","size":%s}]}\n' \
    "$update_version" "$(date -u -d '+7 days' +%Y-%m-%dT%H:%M:%SZ)" "$erp/desktop/win/files/orv-agent" "$agent_sha" "$agent_size" \
    >"$updates/bin-latest.json"
  "$build/bin/orv-sign" sign "$build/demo-keys/demo-update.key" "$updates/bin-latest.json" >/dev/null
  say "published a signed bundle update $update_version$([ "${ORV_DEMO_BROKEN_UPDATE:-}" != 1 ] || echo ' whose agent cannot start')$([ "${ORV_DEMO_TAMPERED_UPDATE:-}" != 1 ] || echo ', served changed after signing')"
fi
wait_for 10 sh -c "grep -q 'orv-proxy server on' '$logs/exit.log'" || { echo "run.sh: demo exit did not start" >&2; exit 1; }
wait_for 10 sh -c "grep -q 'orv-proxy server on' '$logs/exit2.log'" ||
  { echo "run.sh: second demo exit did not start" >&2; exit 1; }
for f in lookup.out lookup2.out; do
  wait_for 10 grep -q '^listening on ' "$logs/$f" || { echo "run.sh: demo lookup service did not start" >&2; exit 1; }
done
say "demo ERP service $erp, demo exit $exit_addr, second demo exit $exit2_addr (scripts/run.sh move-exit)"

# The launcher: its data folder is the demo's; update checks go to the demo
# ERP service, which reports nothing newer.
export XDG_DATA_HOME="$demo"
export ORV_BIN_MANIFEST_URL="$erp/desktop/win/bin-latest.json"
export ORV_ACCOUNT_EXTENSION_LATEST_URL="$erp/api/browser-extension/latest"
started=$(date +%s.%N)
"$bundle/orv-launcher" &
launcher_pid=$!
pids+=($launcher_pid)
say "orv-launcher started (log: $demo/Orvane/launcher.log)"

agent_up() { curl -s -o /dev/null --max-time 1 http://127.0.0.1:1081/status; }
if wait_for 15 agent_up; then
  say "bundle update: $(grep -o 'bin update: .*' "$demo/Orvane/launcher.log" | tail -n1 | grep . || echo 'nothing logged')"
  reply="$(curl -s --max-time 40 -H 'Content-Type: application/json' \
    -d "{\"erp\":\"$erp\",\"token\":\"$token\",\"order_no\":\"DEMO-0001\"}" http://127.0.0.1:1081/connect)"
  say "connected as the extension would: $reply"
  # The agent looks at the exit once the tunnel is up and records it.
  recorded() { curl -s --max-time 1 http://127.0.0.1:1081/status | grep -o '"recorded":{[^}]*}'; }
  if wait_for 20 recorded >/dev/null; then
    say "exit recorded by the agent: $(recorded)"
  else
    say "the agent recorded no exit; see the launcher log"
  fi
else
  say "the agent did not answer on 127.0.0.1:1081; see the launcher log"
fi

# The window of the bundle's Firefox. A first start on a new profile builds
# Firefox's caches and restarts it: it is given up to 120 s.
if wait_for 120 firefox_window_up; then
  ready=$(date +%s.%N)
  say "$(awk -v a="$started" -v b="$ready" 'BEGIN { printf "Firefox window up %.1f s after the launcher started", b - a }')"
  if [ -n "${virtual:-}" ]; then
    sleep 2
    shot="$demo/firefox-window.png"
    import -display "$DISPLAY" -window root "$shot" 2>/dev/null && say "screenshot of the Firefox window: $shot"
  fi
else
  say "no Firefox window appeared within 120 s; see the launcher log"
fi

if [ -n "$exit_after" ]; then
  sleep "$exit_after"
  say "ending Firefox after ${exit_after}s"
  end_firefox
else
  say "running; end Firefox (or press Ctrl+C) to stop everything"
fi
wait "$launcher_pid" || true
launcher_pid=""
say "launcher ended; stopping the demo services"
