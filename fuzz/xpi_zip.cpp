// The extension package reader. The first byte picks the form of the rest:
// even, the bytes are the package file itself (a ZIP archive as it may
// arrive); odd, they are the content of "manifest.json" in a well-formed
// package, whose version must then read as the JSON says. With bit 2 also
// set, that content follows white space that takes it past the manifest
// bound (a package bomb: it compresses to almost nothing), and the package
// must be refused whatever the JSON says.
#include <zip.h>

#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "launcher/update/version.hpp"

using namespace orv;
using namespace orv::launcher;

namespace {

// A package holding a decoy manifest in a sub-folder, then the real one,
// stored or deflated.
void writePackage(const std::string& path, std::string_view manifest, bool deflate) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  FUZZ_CHECK(za != nullptr);
  static const char decoy[] = "{\"version\":\"decoy\"}";
  zip_source_t* d = zip_source_buffer(za, decoy, sizeof decoy - 1, 0);
  FUZZ_CHECK(d != nullptr && zip_file_add(za, "sub/manifest.json", d, ZIP_FL_OVERWRITE) >= 0);
  zip_source_t* m = zip_source_buffer(za, manifest.data(), manifest.size(), 0);
  FUZZ_CHECK(m != nullptr);
  const zip_int64_t idx = zip_file_add(za, "manifest.json", m, ZIP_FL_OVERWRITE);
  FUZZ_CHECK(idx >= 0);
  FUZZ_CHECK(zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                      0) == 0);
  FUZZ_CHECK(zip_close(za) == 0);
}

// The version the manifest's text gives, or empty when it gives none.
std::string expectedVersion(std::string_view manifest) {
  auto v = json::parseFirst(manifest);
  if (!v || json::expectObject(*v, "manifest")) return {};
  std::string version;
  if (json::readField(*v, "version", version)) return {};
  return std::string(trimSpace(version));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::asText(data + 1, size - 1);
  const std::string& path = fuzz::scratchFile(".xpi");
  if ((data[0] & 1) == 0) {
    fuzz::writeScratch(path, rest);
    auto v = readXPIVersion(path);
    if (v) FUZZ_CHECK(!v->empty() && trimSpace(*v) == *v);
    return 0;
  }
  if ((data[0] & 4) != 0) {
    const std::string padded = std::string(kMaxXPIManifestSize + 1, ' ') + std::string(rest);
    writePackage(path, padded, true);
    auto v = readXPIVersion(path);
    FUZZ_CHECK(!v.ok());
    FUZZ_CHECK(v.error().message() == "manifest.json larger than 1048576 bytes");
    return 0;
  }
  writePackage(path, rest, (data[0] & 2) != 0);
  auto v = readXPIVersion(path);
  const std::string want = expectedVersion(rest);
  FUZZ_CHECK(v.ok() == !want.empty());
  if (v) FUZZ_CHECK(*v == want);
  return 0;
}
