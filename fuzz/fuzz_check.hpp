#pragma once
// What every fuzz target shares: a check that stops the run with a message
// (libFuzzer then saves the input that broke it) and helpers for inputs that
// must be files.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"

#define FUZZ_CHECK(cond)                                                                    \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond);     \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

namespace orv::fuzz {

inline std::string_view asText(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (decodeUtf8(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

// A file of this process that a target rewrites for every input (readers of
// files are fuzzed through a real file). Under TMPDIR, named after the pid,
// removed at exit.
const std::string& scratchFile(const char* suffix);

// Replaces the scratch file's content.
void writeScratch(const std::string& path, std::string_view content);

}  // namespace orv::fuzz
