#!/usr/bin/env bash
# Fails when source code builds a file-system path from narrow text, or turns
# one back into narrow text, outside the platform layer's conversion.
#
# On Windows a std::filesystem::path made from a std::string (and
# path.string(), main's argv, std::fstream/fopen with a char path) reads or
# writes the text in the ANSI code page, so a folder named in Chinese becomes
# another folder. Paths are UTF-8 text outside src/platform/ and cross into
# the system only through src/platform/paths.hpp (pathFromUtf8/utf8Path) and
# the platform functions built on it; main's arguments come through
# platform::commandLineArguments.
#
# The tests follow the same conversion (their folders are named in Chinese
# under Wine too); they may use std::filesystem itself, as the test kit's
# temporary folders do.
#
# usage: scripts/check-paths.sh [FILE...]   (default: every source under src/ and tests/)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find src tests -name '*.cpp' -o -name '*.hpp' | sort)
fi

status=0
# Prints the offending lines of one file for one rule and fails the check.
flag() {
  local file="$1" why="$2" lines="$3"
  [ -z "$lines" ] && return 0
  while IFS= read -r l; do echo "check-paths: $file:$l" >&2; done <<<"$lines"
  echo "check-paths:   $why" >&2
  status=1
}
# Matching lines ("number:text") of a file, comment lines left out.
hits() { grep -nE "$2" "$1" | grep -vE '^[0-9]+:\s*//' || true; }

for f in "${files[@]}"; do
  case "$f" in
    src/platform/*_posix.cpp) continue ;;  # narrow text is the system's own path form there
  esac
  flag "$f" "narrow path text: use platform::utf8Path" "$(hits "$f" '\.(generic_)?string\(\)')"
  case "$f" in
    # A test may open a file stream on a std::filesystem::path (UTF-16 on
    # Windows); it has no narrow path text to open one with (rule above).
    tests/*) ;;
    *)
      flag "$f" "narrow file streams: use platform/fs.hpp (readFile, File)" \
        "$(hits "$f" '\b(std::)?[io]?fstream\b|(^|[^_[:alnum:]])_?w?fopen\(')"
      ;;
  esac
  case "$f" in
    src/platform/* | tests/*)
      # Inside the platform layer and the tests a path is made from UTF-8
      # (char8_t), UTF-16 or a literal only (the build's own folders, which
      # CMake names, included).
      flag "$f" "path from narrow text: use pathFromUtf8" \
        "$(hits "$f" '(filesystem|fs)::path\(' |
          grep -vE '(filesystem|fs)::path\((\)|"|L"|std::u8string|std::wstring|widen\(|ORV_[A-Z_]+\))' || true)"
      case "$f" in
        tests/*)
          flag "$f" "hand-made UTF-8 path conversion: use platform/paths.hpp" "$(hits "$f" 'u8string|u8path')"
          # The program's own paths are UTF-8 text (TempDir::str, the account
          # store's folders, a download's temporary file, a test program's
          # arguments); handed to std::filesystem or a file stream as they
          # are, they are read in the ANSI code page on Windows.
          flag "$f" "UTF-8 path text to std::filesystem: use platform::pathFromUtf8 (or the test kit's UTF-8 overloads)" \
            "$(hits "$f" '(filesystem|fs)::[a-z_]+\(\s*(\*|[^()]*\.str\(|[^()]*store\(\)|std::string\(|argv)' |
              grep -v 'pathFromUtf8' || true)"
          flag "$f" "UTF-8 path text to a file stream: use platform::pathFromUtf8 or platform/fs.hpp" \
            "$(hits "$f" '(fstream\b[^(;]*\(|fopen\()\s*([^()]*\.str\(|[^()]*store\(\)|std::string\(|argv)' |
              grep -v 'pathFromUtf8' || true)"
          flag "$f" "UTF-8 path text made a path implicitly: use platform::pathFromUtf8" \
            "$(hits "$f" '(fs|filesystem)::path\s+\w+\s*=\s*[^;]*(store\(\)|\.str\(|argv)' | grep -v 'pathFromUtf8' || true)"
          ;;
      esac
      ;;
    *)
      flag "$f" "std::filesystem outside src/platform/: use platform/paths.hpp" \
        "$(hits "$f" '<filesystem>|std::filesystem|namespace fs\b|\bfs::')"
      flag "$f" "hand-made UTF-8 path conversion: use platform/paths.hpp" "$(hits "$f" 'u8string|u8path')"
      if grep -qE '\bint\s+main\s*\(' "$f"; then
        flag "$f" "main's argv is in the ANSI code page on Windows: use platform::commandLineArguments" \
          "$(hits "$f" '\bargv\b' | grep -vE '\bint\s+main\s*\(|commandLineArguments\(argc, argv\)' || true)"
      fi
      ;;
  esac
done
[ "$status" -eq 0 ] && echo "check-paths: ${#files[@]} files, no narrow path text"
exit "$status"
