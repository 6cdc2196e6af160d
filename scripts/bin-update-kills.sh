#!/usr/bin/env bash
# Kills the real launcher (kill -9) at random moments of bundle updates and
# of their rollbacks, each kill followed by a normal start, and checks every
# time that "bin" is exactly the old bundle or exactly the new one with
# nothing left over. Half of the updates carry an agent that never listens,
# so their rollbacks are killed too. Prints the seed (replay it with
# ORV_BIN_KILL_SEED) and where the kills landed.
#   scripts/bin-update-kills.sh [runs]        default 24
# Uses the test build folder (build-test, or ORV_BUILD_DIR) and runs in a
# network namespace where only loopback exists.
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS="${1:-24}"
BUILD_DIR="${ORV_BUILD_DIR:-build-test}"
cmake --build "$BUILD_DIR" -j2 --target launcher_integration_test orv-launcher orv-agent orv-test-sleeper \
  orv-test-fake-tunnel
export ORV_BIN_KILL_RUNS="$RUNS"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$BUILD_DIR/bin/launcher_integration_test" \
  --gtest_filter='BinUpdateKills.*'
