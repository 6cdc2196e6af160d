#!/usr/bin/env bash
# The Windows test stage: cross-builds the programs and the test suites that
# run on Windows (scripts/build-windows.sh) and runs them under Wine through
# ctest, inside a network namespace where only loopback exists.
#
# usage: scripts/test-windows.sh [ctest arguments]
#        scripts/test-windows.sh --build-only    (the build alone; scripts/test.sh
#                                                 runs it while other suites run)
#   ORV_WIN_BUILD_DIR   build folder (default build-win); the libraries, the
#                       Wine prefix and the programs are kept there and reused
#   ORV_WIN_TEST_TARGETS  builds only these test programs (default: all the
#                       suites listed below)
#
# Wine runs with a private prefix in the build folder (its first start takes
# a while; later runs reuse it), one persistent wineserver for the whole run,
# WINEDEBUG=-all, and a private Xvfb display for the window tests. Every Wine
# process and the display are ended on the way out, and a program the suites
# started that outlives them fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${ORV_WIN_BUILD_DIR:-build-win}"

# The Windows test programs (their helper programs are built with them).
# Not built for Windows: the account suites that drive the system's Firefox
# or the status pages in a browser (social_status_browser_test,
# social_e2e_test) and the e2e suites, which need X11, /proc and Firefox.
WIN_TEST_TARGETS=(platform_test common_test proxy_unit_test proxy_process_test agent_unit_test agent_integration_test
  social_unit_test social_integration_test launcher_test launcher_session_test launcher_integration_test)
[ -n "${ORV_WIN_TEST_TARGETS:-}" ] && read -r -a WIN_TEST_TARGETS <<<"$ORV_WIN_TEST_TARGETS"

if [ "${1:-}" != "--inside" ]; then
  t0=$SECONDS
  built=0
  ORV_WINDOWS_TESTS=1 ORV_WINDOWS_TEST_TARGETS="${WIN_TEST_TARGETS[*]}" scripts/build-windows.sh "$build" || built=$?
  echo "test-windows: build $((SECONDS - t0)) s"
  # 3: some test programs did not build; the others still run, and the
  # stage fails.
  [ "$built" = 0 ] || [ "$built" = 3 ] || exit "$built"
  [ "${1:-}" = "--build-only" ] && exit "$built"
  export ORV_WIN_BUILD_FAILED="$built"
  # Only loopback: the suites run in a network namespace of their own, and
  # in a process namespace of their own, so that ending programs by image
  # name reaches only theirs (and Wine's server and programs are the run's
  # own). Whatever is left ends with the namespace's first process, this
  # script's --inside part, after it has looked for it.
  inner='ip link set lo up && exec "$@"'
  ns_flags=(-n -p -f --mount-proc)
  if unshare "${ns_flags[@]}" true 2>/dev/null; then
    ns=(unshare "${ns_flags[@]}")
  elif unshare -r "${ns_flags[@]}" true 2>/dev/null; then
    ns=(unshare -r "${ns_flags[@]}")
  else
    echo "test-windows: cannot create network and process namespaces (needs root or user namespaces)" >&2
    exit 1
  fi
  exec "${ns[@]}" -- sh -c "$inner" sh "$0" --inside "$@"
fi
shift

build="$(cd "$build" && pwd -P)"
programs="$build/programs"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko install dialogs: nothing here needs .NET or MSHTML.
export WINEDLLOVERRIDES="mscoree=;mshtml="
unset WINESERVER

xvfb_pid=""
status=0
[ "${ORV_WIN_BUILD_FAILED:-0}" = 0 ] || status=1

# Wine processes (Wine's loader or server, which run every Windows program)
# of this prefix, one "pid command line" line each.
wine_procs() {
  local d pid exe
  for d in /proc/[0-9]*; do
    pid="${d#/proc/}"
    exe="$(readlink "$d/exe" 2>/dev/null)" || continue
    case "${exe##*/}" in
      wine*) ;;
      *) continue ;;
    esac
    if { tr '\0' '\n' <"$d/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid $({ tr '\0' ' ' <"$d/cmdline"; } 2>/dev/null)"
    fi
  done
  return 0
}

# Of those, the programs the suites started: everything but Wine's own
# server, services and console hosts (the programs in C:\windows other than
# the curl program the agent runs).
suite_procs() {
  wine_procs | awk '{
    prog = ""
    for (i = 2; i <= NF; i++) if ($i ~ /^[A-Za-z]:\\/ || tolower($i) ~ /\.exe$/) { prog = tolower($i); break }
    if (prog == "" || (prog ~ /^c:\\windows\\/ && prog !~ /\\curl\.exe$/)) next
    print
  }'
}

cleanup() {
  # A program a suite started and left running fails the stage; one whose
  # owner ended it a moment ago is given a moment to go (Wine ends a
  # program slowly on a busy machine).
  local left i
  left="$(suite_procs)"
  for i in $(seq 100); do
    [ -z "$left" ] && break
    sleep 0.1
    left="$(suite_procs)"
  done
  if [ -n "$left" ]; then
    echo "test-windows: programs the suites started outlived them:" >&2
    echo "$left" >&2
    status=1
  fi
  # Ends every Wine process of the prefix and waits for the server to go
  # (a busy machine takes a while); what Wine itself still runs after that is
  # ended by force.
  wineserver -k 2>/dev/null || true
  timeout 60 wineserver -w 2>/dev/null || true
  left="$(wine_procs)"
  if [ -n "$left" ]; then
    echo "test-windows: Wine's own processes ended by force:"
    echo "$left"
    while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done <<<"$left"
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
# A command that fails on the way (set -e) fails the stage too.
trap 'rc=$?; cleanup; [ "$status" != 0 ] || status=$rc; exit "$status"' EXIT
trap 'status=130; exit' INT TERM

# A private display for Wine's windows (EnumWindows, focus, message boxes).
fifo="$(mktemp -u "${TMPDIR:-/tmp}/orv-xvfb-XXXXXX")"
mkfifo "$fifo"
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
display=""
read -r -t 20 display <"$fifo" || true
rm -f "$fifo"
[ -n "$display" ] || { echo "test-windows: Xvfb did not start" >&2; status=1; exit; }
export DISPLAY=":$display"

t0=$SECONDS
# The Windows account is named in Chinese, as most of our users' accounts
# are: Wine names the account after USER when it makes the prefix, and every
# folder of the account (%USERPROFILE%, %LOCALAPPDATA%) then holds those
# letters. The launcher's run test uses that account's own data folder.
account="李娜"
export ORV_TEST_WINDOWS_ACCOUNT="$account"
# Wine takes the account for every start of the prefix from USER too: a
# wineboot under another name would make that account the prefix's own.
export USER="$account"
# A prefix made before under another account name is made anew.
if [ -f "$WINEPREFIX/.orv-ready" ] && [ ! -d "$WINEPREFIX/drive_c/users/$account" ]; then
  echo "test-windows: the Wine prefix has no account $account; making it anew"
  rm -rf "$WINEPREFIX"
fi
# The server works in the prefix folder, so that exists before it starts.
mkdir -p "$WINEPREFIX"
wineserver -p
if [ ! -f "$WINEPREFIX/.orv-ready" ]; then
  echo "test-windows: creating the Wine prefix $WINEPREFIX (account $account)"
  wineboot -i >/dev/null 2>&1
  touch "$WINEPREFIX/.orv-ready"
else
  wineboot >/dev/null 2>&1 || true
fi
# The account's temporary folder (TEMP and TMP) has Chinese letters and a
# blank in its own name too, below the account's folder: every test that
# makes temporary files, and every program they start, works under a
# non-ASCII folder, as on our users' machines. Set on every run, so that a
# prefix made before gets it as well.
temp_name="Temp 临时"
temp_win="C:\\users\\$account\\$temp_name"
mkdir -p "$WINEPREFIX/drive_c/users/$account/$temp_name"
if [ "$(cat "$WINEPREFIX/.orv-temp" 2>/dev/null)" != "$temp_win" ]; then
  for v in TEMP TMP; do
    wine reg add 'HKCU\Environment' /v "$v" /t REG_EXPAND_SZ /d "$temp_win" /f >/dev/null 2>&1
  done
  printf '%s' "$temp_win" >"$WINEPREFIX/.orv-temp"
fi
export ORV_TEST_WINDOWS_TEMP="$temp_win"
# Windows keeps a curl program in its system folder, which the agent's exit
# lookups run; Wine has none, so the prefix gets the one built with the
# libraries.
install -m 0755 "$build/deps/bin/curl.exe" "$WINEPREFIX/drive_c/windows/system32/curl.exe"
echo "test-windows: Wine ready $((SECONDS - t0)) s"

t0=$SECONDS
# Suites of programs not built for Windows show as *_NOT_BUILT.
log="$programs/Testing/suites.log"
mkdir -p "$programs/Testing"
ctest_rc=0
ctest --test-dir "$programs" --output-on-failure -j"$(nproc)" -E '_NOT_BUILT$' "$@" 2>&1 | tee "$log" || ctest_rc=1

# Wine, rarely, loses a program it is starting: the new process dies before
# it begins. Seen two ways: CreateProcessW in a test fails with
# ERROR_INTERNAL_ERROR ("Internal error") three times in a row (the process
# layer starts again twice), which a program on Windows does not meet, or
# the test program itself ends at once without a line of output
# (the test framework prints its first line before any test code runs). A
# test that failed only that way runs once more; any other failure stands.
wine_lost_start() {
  local failed="$programs/Testing/Temporary/LastTestsFailed.log" name out
  [ -s "$failed" ] || return 1
  while IFS= read -r name; do
    name="${name#*:}"
    # The test's own output: from its result line ("Test  #29: ..." or
    # "Test #129: ...", the number padded) to the next result or start line.
    out="$(awk -v t="$name" '
      /Test +#[0-9]+: / && index($0, " " t " ") && /\*\*\*Failed/ { inside = 1; print "RESULT-FAILED"; next }
      inside && (/^ +Start +[0-9]+: / || /Test +#[0-9]+: / || /tests passed|tests failed/) { inside = 0 }
      inside' "$log")"
    # A timeout or a crash is no lost start.
    [ "${out%%$'\n'*}" = RESULT-FAILED ] || return 1
    out="${out#RESULT-FAILED}"
    grep -qE 'fork/exec .*: Internal error' <<<"$out" && continue
    grep -q '[^[:space:]]' <<<"$out" || continue
    return 1
  done <"$failed"
  return 0
}
if [ "$ctest_rc" != 0 ] && wine_lost_start; then
  echo "test-windows: Wine lost a program these tests started (see above); running them once more:"
  cat "$programs/Testing/Temporary/LastTestsFailed.log"
  ctest_rc=0
  ctest --test-dir "$programs" --output-on-failure --rerun-failed || ctest_rc=$?
fi
[ "$ctest_rc" = 0 ] || status=1
echo "test-windows: suites under Wine $((SECONDS - t0)) s"
