#!/usr/bin/env bash
# Sets up and runs the whole test suite: installs what is missing, builds with
# sanitizers and warnings as errors, and runs every test inside a fresh
# network namespace in which only loopback exists. Fails when any process
# started from the build folder or the tests' temporary folders outlives the
# suite (and ends those processes).
#
# A full run (no ctest arguments) then runs two more stages, in the same
# namespace: the concurrent suites (agent API, account environments, proxy)
# again under ThreadSanitizer in a build folder of their own, and every fuzz
# target for a few seconds (scripts/fuzz.sh), and the Windows stage: the
# programs cross-built for Windows and their suites run under Wine
# (scripts/test-windows.sh, build folder ORV_WIN_BUILD_DIR or build-win).
# ORV_TSAN, ORV_FUZZ and ORV_WINDOWS (1 or 0) force a stage on or off;
# ORV_FUZZ_SECONDS sets the time per target.
#
# The ThreadSanitizer build, the fuzz targets and the Windows programs are
# built while the suites run, at the lowest CPU priority: the suites spend
# much of their time waiting on processes, sockets and timeouts, and the
# builds take only the CPU they leave idle (ORV_BUILD_AHEAD=0 builds each in
# its own stage instead).
set -euo pipefail
cd "$(dirname "$0")/.."

# Processes whose program file lies under one of ORV_SURVIVOR_ROOTS (folders,
# one a line: the build folders and this run's temporary folder), one
# "pid program arguments" line each.
survivors() {
  local d pid exe root
  for d in /proc/[0-9]*; do
    pid="${d#/proc/}"
    [ "$pid" = "$$" ] && continue
    exe="$(readlink "$d/exe" 2>/dev/null)" || continue
    while IFS= read -r root; do
      [ -n "$root" ] || continue
      case "$exe" in
        "$root"/*)
          echo "$pid $(tr '\0' ' ' <"$d/cmdline" 2>/dev/null)"
          break
          ;;
      esac
    done <<<"${ORV_SURVIVOR_ROOTS:-}"
  done
  return 0
}

# Ends what survivors lists (a helper that watches its parent ends a moment
# after it: allow for that); fails when something was left.
end_survivors() {
  local left
  left="$(survivors)"
  for _ in $(seq 20); do
    [ -z "$left" ] && break
    sleep 0.1
    left="$(survivors)"
  done
  [ -n "$left" ] || return 0
  echo "test.sh: processes outlived the test suite:" >&2
  echo "$left" >&2
  while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done <<<"$left"
  return 1
}

# The first process of a suite's own namespaces (see isolated below): runs
# the command, then looks for what it left running while those processes
# can still be seen (they all end with this one).
if [ "${1:-}" = "--isolated" ]; then
  shift
  ip link set lo up
  rc=0
  "$@" || rc=$?
  end_survivors || { [ "$rc" -ne 0 ] || rc=1; }
  exit "$rc"
fi

BUILD_DIR="${ORV_TEST_BUILD_DIR:-build-test}"
SANITIZE="${ORV_SANITIZE:-address,undefined}"
TSAN_BUILD_DIR="${ORV_TSAN_BUILD_DIR:-build-tsan}"
FUZZ_BUILD_DIR="${ORV_FUZZ_BUILD_DIR:-build-fuzz}"
FUZZ_SECONDS="${ORV_FUZZ_SECONDS:-5}"
full_run=1
[ "$#" -gt 0 ] && full_run=0
RUN_TSAN="${ORV_TSAN:-$full_run}"
RUN_FUZZ="${ORV_FUZZ:-$full_run}"
RUN_WINDOWS="${ORV_WINDOWS:-$full_run}"
# The test programs of the suites that run many threads at once, and the
# helper programs their tests start.
TSAN_TARGETS=(agent_integration_test social_integration_test social_e2e_test proxy_unit_test proxy_process_test)

# What each stage took, printed at the end.
timings=()
t0=$SECONDS
took() { timings+=("$1 $((SECONDS - t0)) s"); t0=$SECONDS; }

# The sanitizer builds: -O1 and line tables only (-g1) are what the
# sanitizers' reports need (file, line and function of every frame); one
# heavy test source compiles in 27 s of CPU this way against 43 s with -O2 -g.
SAN_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
# Ninja, and ccache where present (cmake/build-tools.sh).
. cmake/build-tools.sh

scripts/install-deps.sh
took "packages"
# Before the long build: paths made from narrow text break every non-ASCII
# folder on Windows.
scripts/check-paths.sh
# Every failure of a parameterised case names its parameters: each case
# struct of such a suite has a PrintTo (GoogleTest prints a struct without one
# as its raw bytes).
unprinted=()
while IFS= read -r type; do
  case "$type" in bool | int | unsigned | size_t | std::string | std::string_view | const\ char\*) continue ;; esac
  grep -rqE "PrintTo\(const ${type}&" tests || unprinted+=("$type")
done < <(grep -rhoE '(TestWithParam|WithParamInterface)<[A-Za-z_:]+>' tests | sed -E 's/.*<(.*)>/\1/' | sort -u)
if [ "${#unprinted[@]}" -gt 0 ]; then
  echo "test.sh: parameter types of parameterised suites without a PrintTo: ${unprinted[*]}" >&2
  exit 1
fi

orv_build_tools "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" "${ORV_BUILD_TOOLS[@]}" "${SAN_FLAGS[@]}" -DORV_BUILD_TESTS=ON \
  -DORV_SANITIZE="$SANITIZE" -DORV_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
took "build (ASan/UBSan)"

# The builds of the later stages, one after another in the order the stages
# need them, started now; each stage waits for its own build (and shows its
# output). The chain runs in a process group of its own, ended if this
# script stops first.
build_tsan() {
  orv_build_tools "$TSAN_BUILD_DIR"
  cmake -S . -B "$TSAN_BUILD_DIR" "${ORV_BUILD_TOOLS[@]}" "${SAN_FLAGS[@]}" -DORV_BUILD_TESTS=ON -DORV_BUILD_DEMO=OFF \
    -DORV_SANITIZE=thread -DORV_WERROR=ON >/dev/null
  cmake --build "$TSAN_BUILD_DIR" -j"$(nproc)" --target "${TSAN_TARGETS[@]}"
}
ahead_logs="$(mktemp -d "${TMPDIR:-/tmp}/orv-ahead-XXXXXX")"
ahead_pid=""
trap '[ -z "$ahead_pid" ] || kill -TERM -- "-$ahead_pid" 2>/dev/null || true; rm -rf "$ahead_logs"' EXIT
# Runs each named build, writing its output to NAME.log and its status to
# NAME.rc.
build_chain() {
  local name rc
  for name in "$@"; do
    rc=0
    case "$name" in
      tsan) build_tsan ;;
      fuzz) ORV_FUZZ_RUN=0 ORV_FUZZ_BUILD_DIR="$FUZZ_BUILD_DIR" scripts/fuzz.sh ;;
      windows) scripts/test-windows.sh --build-only ;;
    esac >"$ahead_logs/$name.log" 2>&1 </dev/null || rc=$?
    echo "$rc" >"$ahead_logs/$name.rc"
  done
}
# Waits for a build of the chain; its status is the build's (0 when the
# chain does not build it).
await_build() {
  local name="$1" rc
  [ -n "$ahead_pid" ] && [ -e "$ahead_logs/$name.log" ] || return 0
  while [ ! -e "$ahead_logs/$name.rc" ] && kill -0 "$ahead_pid" 2>/dev/null; do sleep 1; done
  rc="$(cat "$ahead_logs/$name.rc" 2>/dev/null || echo 1)"
  echo "test.sh: --- $name build (made while the earlier stages ran) ---"
  cat "$ahead_logs/$name.log"
  return "$rc"
}
ahead=()
if [ "${ORV_BUILD_AHEAD:-1}" = 1 ]; then
  [ "$RUN_TSAN" = 1 ] && ahead+=(tsan)
  [ "$RUN_FUZZ" = 1 ] && ahead+=(fuzz)
  [ "$RUN_WINDOWS" = 1 ] && ahead+=(windows)
fi
if [ "${#ahead[@]}" -gt 0 ]; then
  # Each log exists from the start: it marks the builds the chain makes.
  for name in "${ahead[@]}"; do : >"$ahead_logs/$name.log"; done
  # Job control on for this one job: it gets a process group of its own.
  set -m
  (
    trap - EXIT
    renice -n 19 -p "$BASHPID" >/dev/null
    build_chain "${ahead[@]}"
  ) </dev/null &
  set +m
  ahead_pid=$!
fi
# Every test case has a readable name: a parameter's raw bytes in a name
# ("GetParam() = 112-byte object <20-79 ...>") tell nobody which case failed.
if unreadable="$(ctest --test-dir "$BUILD_DIR" -N | grep -E 'GetParam|TypeParam|-byte object')"; then
  echo "test.sh: test names that show raw parameter values:" >&2
  echo "$unreadable" >&2
  exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest_cmd=(ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@")

# The tests' temporary folders (and the uniquely named program copies in
# them) live under a folder of this run only, so that what is left behind
# can be told apart from another run's on the same machine.
run_tmp="$(mktemp -d "${TMPDIR:-/tmp}/orv-suite-XXXXXX")"
run_tmp="$(cd "$run_tmp" && pwd -P)"
export TMPDIR="$run_tmp"
# What survivors looks at: each stage adds its build folder.
ORV_SURVIVOR_ROOTS="$run_tmp"
add_root() { ORV_SURVIVOR_ROOTS+=$'\n'"$(mkdir -p "$1" && cd "$1" && pwd -P)"; export ORV_SURVIVOR_ROOTS; }
add_root "$BUILD_DIR"

# Only loopback: no test can reach another address, even by mistake. And a
# process namespace of its own: ending programs by image name, as the
# launcher and the agent do, reaches only the suite's own programs, never one
# of another run or of the user's on the same machine, and nothing outside
# reaches the suite's. Every process a suite leaves ends with the
# namespace's first process, which first fails the stage for those started
# from the build folders or the temporary folder (the --isolated branch above).
ns_flags=(-n -p -f --mount-proc)
if unshare "${ns_flags[@]}" true 2>/dev/null; then
  ns=(unshare "${ns_flags[@]}")
elif unshare -r "${ns_flags[@]}" true 2>/dev/null; then
  ns=(unshare -r "${ns_flags[@]}")
else
  echo "test.sh: cannot create network and process namespaces (needs root or user namespaces)" >&2
  exit 1
fi
isolated() { "${ns[@]}" -- "$PWD/scripts/test.sh" --isolated "$@"; }
status=0
isolated "${ctest_cmd[@]}" || status=$?
took "suites (ASan/UBSan)"

if [ "$RUN_TSAN" = 1 ]; then
  echo "test.sh: ThreadSanitizer over ${TSAN_TARGETS[*]}"
  # A failed build shows here; building again fails the same way.
  await_build tsan || true
  build_tsan
  add_root "$TSAN_BUILD_DIR"
  # Tests of programs that were not built here show as *_NOT_BUILT.
  # setarch -R: without address randomisation TSan finds its fixed memory
  # layout free on kernels with many random mmap bits.
  norand=()
  setarch "$(uname -m)" -R true 2>/dev/null && norand=(setarch "$(uname -m)" -R)
  # scripts/tsan.supp: reports TSan cannot judge, inside an uninstrumented
  # system library (the reason is in the file).
  TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}" \
    isolated "${norand[@]}" ctest --test-dir "$TSAN_BUILD_DIR" --output-on-failure -j"$(nproc)" -E '_NOT_BUILT$' ||
    status=1
  took "ThreadSanitizer build and suites"
fi

if [ "$RUN_FUZZ" = 1 ]; then
  add_root "$FUZZ_BUILD_DIR"
  await_build fuzz || true
  ORV_FUZZ_BUILD_DIR="$FUZZ_BUILD_DIR" isolated scripts/fuzz.sh "$FUZZ_SECONDS" || status=1
  took "fuzz build and targets"
fi

if [ "$RUN_WINDOWS" = 1 ]; then
  # Builds outside the namespace (apt, source packages), then runs the suites
  # under Wine in a loopback-only namespace of its own.
  add_root "${ORV_WIN_BUILD_DIR:-build-win}"
  await_build windows || true
  scripts/test-windows.sh "$@" || status=1
  took "Windows build and suites under Wine"
fi

# The suites' leftovers were looked for in their namespaces; this looks for
# what the builds outside them left (the test programs list their cases
# while they are built).
end_survivors || status=1
rm -rf "$run_tmp"
for t in "${timings[@]}"; do echo "test.sh: $t"; done
exit "$status"
