/*
 * Maps each suffix to one temporary file, created on first request and reused by path afterwards,
 * so repeated inputs don't pile up files.
 */
#include <filesystem>
#include <map>
#include <string>

#include "fuzz_check.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace orv::fuzz {
namespace {

struct Scratch {
  std::map<std::string, std::string> paths;
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    for (const auto& entry : paths) std::filesystem::remove(entry.second, ec);
  }
};

// Destroyed on normal exit only; the abort in FUZZ_CHECK skips it and leaves the files behind.
Scratch& scratch() {
  static Scratch s;
  return s;
}

}  // namespace

const std::string& scratchFile(const char* suffix) {
  auto& paths = scratch().paths;
  auto it = paths.find(suffix);
  if (it == paths.end()) {
    std::string dir = platform::getEnv("TMPDIR");
    if (dir.empty()) dir = std::filesystem::temp_directory_path().string();
    auto file = platform::File::createTemp(dir, std::string("orv-fuzz-*") + suffix);
    FUZZ_CHECK(file.ok());
    const std::string path = file->path();
    FUZZ_CHECK(!file->close());
    it = paths.emplace(suffix, path).first;
  }
  // Map nodes don't move, so this reference outlives later insertions.
  return it->second;
}

void writeScratch(const std::string& path, std::string_view content) {
  FUZZ_CHECK(!platform::writeFile(path, content, 0600));
}

}  // namespace orv::fuzz
