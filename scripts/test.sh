#!/usr/bin/env bash
# Sets up and runs the whole test suite: installs what is missing, builds with
# sanitizers and warnings as errors, and runs every test inside a fresh
# network namespace in which only loopback exists. Fails when any process
# started from the build folder or the tests' temporary folders outlives the
# suite (and ends those processes).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${ORV_TEST_BUILD_DIR:-build-test}"
SANITIZE="${ORV_SANITIZE:-address,undefined}"

scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_TESTS=ON \
  -DORV_SANITIZE="$SANITIZE" -DORV_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest_cmd=(ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@")

# The tests' temporary folders (and the uniquely named program copies in
# them) live under a folder of this run only, so that what is left behind
# can be told apart from another run's on the same machine.
build_abs="$(cd "$BUILD_DIR" && pwd -P)"
run_tmp="$(mktemp -d "${TMPDIR:-/tmp}/orv-suite-XXXXXX")"
run_tmp="$(cd "$run_tmp" && pwd -P)"
export TMPDIR="$run_tmp"

# Processes whose program file lies in the build folder or this run's
# temporary folder, one "pid program arguments" line each. The tests run in
# a network namespace of their own but in this PID namespace, so /proc
# shows whatever they left.
survivors() {
  local d pid exe
  for d in /proc/[0-9]*; do
    pid="${d#/proc/}"
    [ "$pid" = "$$" ] && continue
    exe="$(readlink "$d/exe" 2>/dev/null)" || continue
    case "$exe" in
      "$build_abs"/* | "$run_tmp"/*)
        echo "$pid $(tr '\0' ' ' <"$d/cmdline" 2>/dev/null)"
        ;;
    esac
  done
  return 0
}

# Only loopback: no test can reach another address, even by mistake.
inner="ip link set lo up && exec \"\$@\""
if unshare -n true 2>/dev/null; then
  ns=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  ns=(unshare -rn)
else
  echo "test.sh: cannot create a network namespace (needs root or user namespaces)" >&2
  exit 1
fi
status=0
"${ns[@]}" -- sh -c "$inner" sh "${ctest_cmd[@]}" || status=$?

# A helper that watches its parent ends a moment after it; allow for that.
left="$(survivors)"
for _ in $(seq 20); do
  [ -z "$left" ] && break
  sleep 0.1
  left="$(survivors)"
done
if [ -n "$left" ]; then
  echo "test.sh: processes outlived the test suite:" >&2
  echo "$left" >&2
  while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done <<<"$left"
  [ "$status" -eq 0 ] && status=1
fi
rm -rf "$run_tmp"
exit "$status"
