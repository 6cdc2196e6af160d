#!/usr/bin/env bash
# Sets up and runs the whole test suite: installs what is missing, builds with
# sanitizers and warnings as errors, and runs every test inside a fresh
# network namespace in which only loopback exists.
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

# Only loopback: no test can reach another address, even by mistake.
inner="ip link set lo up && exec \"\$@\""
if unshare -n true 2>/dev/null; then
  exec unshare -n -- sh -c "$inner" sh "${ctest_cmd[@]}"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn -- sh -c "$inner" sh "${ctest_cmd[@]}"
else
  echo "test.sh: cannot create a network namespace (needs root or user namespaces)" >&2
  exit 1
fi
