#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan) in a build
# folder of their own and runs each for the given number of seconds (default
# 5), starting from its seeds in fuzz/corpus/<target>/. New inputs go to the
# build folder's corpus, never to the repository. Prints per target the
# executions, coverage and any crash; fails when a target crashed.
#   scripts/fuzz.sh [seconds] [target...]      e.g. scripts/fuzz.sh 600 guard
# ORV_FUZZ_BUILD_DIR picks the build folder (default build-fuzz); ORV_FUZZ_RUN=0
# only builds the targets (scripts/test.sh builds them while other suites run).
# The targets run side by side, one per core: each is one process on one
# core, and each still gets its full time.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH="${1:-5}"
shift || true
BUILD_DIR="${ORV_FUZZ_BUILD_DIR:-build-fuzz}"
CXX_FUZZ="${ORV_FUZZ_CXX:-clang++-14}"

scripts/install-deps.sh
# -O1 and line tables only, as the sanitizer builds of scripts/test.sh and as
# OSS-Fuzz builds its targets: every report still names file, line and
# function, and a source compiles in two thirds of the CPU time of -O2 -g.
. cmake/build-tools.sh
orv_build_tools "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" "${ORV_BUILD_TOOLS[@]}" -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DORV_BUILD_FUZZ=ON -DORV_BUILD_TESTS=OFF -DORV_BUILD_DEMO=OFF -DORV_SANITIZE=address,undefined \
  -DORV_WERROR=ON >/dev/null

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/*.cpp; do
    name="$(basename "$f" .cpp)"
    [ -d "fuzz/corpus/$name" ] && targets+=("$name")
  done
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
[ "${ORV_FUZZ_RUN:-1}" = 1 ] || exit 0

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"

# One target's run; its exit status goes to its log folder, read below.
run_target() {
  local t="$1" work="$BUILD_DIR/fuzz-corpus/$1" crashes="$BUILD_DIR/fuzz-crashes/$1"
  local log="$BUILD_DIR/fuzz-logs/$1.log" rc=0
  mkdir -p "$work" "$crashes" "$(dirname "$log")"
  "$BUILD_DIR/bin/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$log.rc"
}

jobs_max="$(nproc)"
running=()
for t in "${targets[@]}"; do
  if [ "${#running[@]}" -ge "$jobs_max" ]; then
    wait -n || true
    still=()
    for pid in "${running[@]}"; do kill -0 "$pid" 2>/dev/null && still+=("$pid"); done
    running=("${still[@]}")
  fi
  rm -f "$BUILD_DIR/fuzz-logs/$t.log.rc"
  run_target "$t" &
  running+=($!)
done
wait

status=0
summary=()
for t in "${targets[@]}"; do
  log="$BUILD_DIR/fuzz-logs/$t.log"
  rc="$(cat "$log.rc" 2>/dev/null || echo "?")"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  # A run that ended before its first report has no coverage line.
  cov="$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+' "$log" | tail -1 || true)"
  if [ "$rc" != 0 ]; then
    status=1
    found="$(grep -Eo "Test unit written to [^ ]+" "$log" | sed 's/Test unit written to //' | tr '\n' ' ' || true)"
    summary+=("$(printf '%-18s CRASH (exit %s) execs=%s %s; input: %s; log: %s' "$t" "$rc" "${execs:-?}" "$cov" "${found:-none}" "$log")")
    grep -E "invariant broken|ERROR: |runtime error|SUMMARY" "$log" | head -5 >&2 || true
  else
    summary+=("$(printf '%-18s ok    execs=%s %s' "$t" "${execs:-?}" "$cov")")
  fi
done
printf '%s\n' "fuzz: ${SECONDS_EACH}s per target" "${summary[@]}"
exit "$status"
