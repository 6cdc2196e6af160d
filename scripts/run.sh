#!/usr/bin/env bash
# Sets up a fresh machine and runs the main program: installs the packages,
# builds the release programs into build/bin and starts orv-proxy with the
# given options (default: server mode on :1080; see README).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target orv-proxy
exec build/bin/orv-proxy "$@"
