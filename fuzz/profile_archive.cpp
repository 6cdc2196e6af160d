// An environment archive as a client may send it. What the reader takes
// stays inside the profile folder: no path is absolute, climbs out or holds
// a backslash or a drive letter.
#include <cstdint>
#include <string_view>

#include "agent/social/archive.hpp"
#include "fuzz_check.hpp"

using namespace orv;
using namespace orv::agent::social;

namespace {

bool staysInside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto archive = readProfileArchive(fuzz::asText(data, size));
  if (!archive) return 0;
  uint64_t total = 0;
  for (const auto& folder : archive->folders) FUZZ_CHECK(staysInside(folder));
  for (const auto& [path, content] : archive->files) {
    FUZZ_CHECK(staysInside(path));
    total += content.size();
  }
  FUZZ_CHECK(total <= kMaxArchiveUnpackedSize);
  FUZZ_CHECK(createRefusal(archive->account).empty());
  return 0;
}
