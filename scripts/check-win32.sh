#!/usr/bin/env bash
# Compiles every Win32 backend file of src/platform/, and the OS-neutral
# files that both backends share, with the mingw-w64 cross compiler (syntax
# and types only), so the Windows build does not rot while it is not built
# here. Needs: apt-get install g++-mingw-w64-x86-64-posix
set -euo pipefail
cd "$(dirname "$0")/.."
CXX="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
command -v "$CXX" >/dev/null || { echo "check-win32: $CXX not installed" >&2; exit 1; }
inc="$(mktemp -d)"
trap 'rm -rf "$inc"' EXIT
# Header-only libraries from the Debian packages; nothing else of /usr/include.
ln -s /usr/include/fmt /usr/include/nlohmann /usr/include/httplib.h "$inc"/
# libzip's interface (the test kit writes ZIP files); the Windows build has
# its own build of the same version.
ln -s /usr/include/zip.h /usr/include/zipconf.h "$inc"/
# GoogleTest's headers, for the tests that run on Windows too.
[ -d /usr/include/gtest ] && ln -s /usr/include/gtest /usr/include/gmock "$inc"/
status=0
for f in src/platform/*_win32.cpp src/platform/*_common.cpp; do
  if ! "$CXX" -std=c++20 -Wall -Wextra -fsyntax-only -DFMT_HEADER_ONLY -Isrc -isystem "$inc" "$f"; then
    status=1
  fi
done
# The test kit, the test programs and the platform's tests, which run on
# Windows as well.
for f in tests/support/testkit.cpp tests/support/sleeper.cpp tests/support/fake_browser.cpp \
  tests/support/taskkill_standin.cpp tests/support/*_win32.cpp tests/unit/platform/*_test.cpp; do
  if ! "$CXX" -std=c++20 -Wall -Wextra -fsyntax-only -DFMT_HEADER_ONLY -DORV_TEST_BIN_DIR='"."' -Isrc \
    -Itests/support -isystem "$inc" "$f"; then
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check-win32: all Win32 backend, shared and test files compile"
exit "$status"
