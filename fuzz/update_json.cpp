// The update documents the launcher downloads: the bundle manifest and the
// extension's release metadata. Decoded values written out again decode the
// same; every manifest entry lands on a plain file name inside "bin".
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "launcher/update/bin_updater.hpp"
#include "platform/unicode.hpp"

// The release decoder has no entry point of its own: it is read in with the
// updater's code so that it can be called here directly.
#include "launcher/update/extension_updater.cpp"  // NOLINT(bugprone-suspicious-include)

using namespace orv;
using namespace orv::launcher;

namespace {

bool trimmed(const std::string& s) { return orv::trimSpace(s) == s; }

void checkManifest(std::string_view in) {
  auto m = decodeBinaryManifest(in);
  if (!m) return;
  json::Value files = json::Value::array();
  for (const binaryFileMeta& f : m->Files) {
    files.push_back({{"name", f.Name}, {"url", f.URL}, {"sha256", f.SHA256}});
    const std::string name = binaryEntryName(f.Name);
    if (name.empty()) continue;
    FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos);
    FUZZ_CHECK(name != "." && name != "..");
    FUZZ_CHECK(trimmed(name));
    FUZZ_CHECK(binaryEntryName(name) == name);
  }
  auto again = decodeBinaryManifest(json::dump(json::Value{{"version", m->Version}, {"files", files}}));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->Version == m->Version && again->Files.size() == m->Files.size());
  for (size_t i = 0; i < m->Files.size(); ++i) {
    FUZZ_CHECK(again->Files[i].Name == m->Files[i].Name && again->Files[i].URL == m->Files[i].URL &&
               again->Files[i].SHA256 == m->Files[i].SHA256);
  }
}

void checkRelease(std::string_view in) {
  auto r = decodeRelease(in);
  if (!r) return;
  FUZZ_CHECK(trimmed(r->Version) && trimmed(r->URL) && trimmed(r->SHA256));
  FUZZ_CHECK(platform::toLowerUnicode(r->SHA256) == r->SHA256);
  // The flat form and the envelope read the same.
  for (const json::Value& doc :
       {json::Value{{"version", r->Version}, {"url", r->URL}, {"sha256", r->SHA256}},
        json::Value{{"data", {{"version", r->Version}, {"download_url", r->URL}, {"sha256", r->SHA256}}}}}) {
    auto again = decodeRelease(json::dump(doc));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->Version == r->Version && again->URL == r->URL && again->SHA256 == r->SHA256);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  checkManifest(in);
  checkRelease(in);
  return 0;
}
