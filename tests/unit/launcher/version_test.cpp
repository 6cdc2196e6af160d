#include <gtest/gtest.h>

#include <string>

#include "launcher/update/version.hpp"
#include "platform/paths.hpp"
#include "launcher_test_support.hpp"

namespace orv::launcher {
namespace {

using namespace orv::launcher::testing;

struct VersionCase {
  const char* left;
  const char* right;
  int want;
};

TEST(VersionTest, CompareVersionStringsTable) {
  const VersionCase cases[] = {
      {"1.0", "1.0.0", 0},          // missing trailing parts count as 0
      {"1.2", "1.2.1", -1},
      {"1.10", "1.9", 1},           // numeric, not text
      {" 2.1 ", "2.1", 0},          // whole text trimmed
      {"1. 5", "1.5", 0},           // each part trimmed
      {"\u00a01.5\u3000", "1.5", 0},  // Unicode white space too
      {"01", "1", 0},               // leading zeros do not matter
      {"+3", "3", 0},
      {"1.-1", "1.0", -1},
      {"1.0.0-beta", "1.0.0", 1},   // a suffix is newer than the bare number
      {"10", "9a", -1},             // number against text: both as text
      {"1.2.A", "1.2.b", -1},       // text without regard to case
      {"1.2.B", "1.2.b", 0},
      {"1.2.\u00c4", "1.2.\u00e4", 0},  // Unicode lower-case mapping
      {"1.10000000000000000000", "1.9", -1},  // beyond 64 bits: text
      {"9223372036854775807", "9223372036854775806", 1},
      {"-9223372036854775808", "0", -1},
      {"", "0", -1},                // empty part older than 0
      {"", "", 0},
      {"1..2", "1.0.2", -1},
      {"1.", "1", -1},              // trailing empty part against 0
      {"+", "0", -1},               // "+" alone is text ("+" sorts before "0")
      {"0x10", "1", -1},            // no other bases: text ("0" before "1")
      {"1_000", "1000", 1},         // no digit separators: text
      {"2.0", "2.0.0", 0},
      {"1.2.0", "1.2", 0},
      {"1.2", "1.10", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersionStrings(c.left, c.right), c.want) << c.left << " vs " << c.right;
    // Swapping the arguments negates the result.
    EXPECT_EQ(compareVersionStrings(c.right, c.left), -c.want) << c.right << " vs " << c.left;
  }
}

TEST(VersionTest, CompareVersionPartGivesExactlyMinusOneZeroOrOne) {
  EXPECT_EQ(compareVersionPart("1", "100"), -1);
  EXPECT_EQ(compareVersionPart("zzz", "a"), 1);
  EXPECT_EQ(compareVersionPart(" 7 ", "7"), 0);
  EXPECT_EQ(compareVersionPart("abc", "abcd"), -1);  // a proper prefix is smaller
  EXPECT_EQ(compareVersionPart("", "0"), -1);
}

class XpiTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string write(const std::string& name, const std::string& bytes) {
    writeAll(dir.path / name, bytes);
    return dir.str(name);
  }
};

TEST_F(XpiTest, ReadsTrimmedVersionFromRootManifest) {
  const auto path = write("a.xpi", makeZip({{"sub/manifest.json", R"({"version":"9.9"})"},
                                            {"manifest.json", R"({"Version":"  3.4.5 \n","name":"x"} trailing)"}}));
  auto v = readXPIVersion(path);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "3.4.5");
}

TEST_F(XpiTest, VersionIsReturnedAsWritten) {
  auto v = readXPIVersion(write("a.xpi", makeXpi("1.2")));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "1.2");  // not normalised to 1.2.0
}

TEST_F(XpiTest, ErrorsTable) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* wantContains;
  };
  const Case cases[] = {
      {"only-sub", makeZip({{"sub/manifest.json", R"({"version":"1"})"}}), "manifest.json not found in xpi"},
      {"wrong-case", makeZip({{"Manifest.json", R"({"version":"1"})"}}), "manifest.json not found in xpi"},
      {"number", makeZip({{"manifest.json", R"({"version":3})"}}), "cannot unmarshal number"},
      {"empty-version", makeZip({{"manifest.json", R"({"version":""})"}}), "manifest version missing"},
      {"blank-version", makeZip({{"manifest.json", R"({"version":" \t "})"}}), "manifest version missing"},
      {"no-version", makeZip({{"manifest.json", R"({"name":"x"})"}}), "manifest version missing"},
      {"not-json", makeZip({{"manifest.json", "version=1"}}), "parse error"},
      {"empty-entry", makeZip({{"manifest.json", ""}}), "EOF"},
      {"array", makeZip({{"manifest.json", "[1]"}}), "cannot unmarshal array"},
      {"not-zip", std::string("this is not a zip archive at all"), "Not a zip archive"},
  };
  for (const auto& c : cases) {
    auto v = readXPIVersion(write(std::string(c.name) + ".xpi", c.bytes));
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_NE(v.error().message().find(c.wantContains), std::string::npos)
        << c.name << ": " << v.error().message();
  }
  auto missing = readXPIVersion(dir.str("missing.xpi"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

// A package of `manifest` and `count` members of `size` zero bytes each, all
// read from one buffer.
std::string manyZeroMembers(const std::string& manifest, int count, size_t size) {
  TempDir dir;
  const std::string path = dir.str("many.zip");
  const std::string zeros(size, '\0');
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  if (za == nullptr) return {};
  EXPECT_GE(zip_file_add(za, "manifest.json", zip_source_buffer(za, manifest.data(), manifest.size(), 0), 0), 0);
  for (int i = 0; i < count; ++i) {
    const std::string name = "blob" + std::to_string(i);
    EXPECT_GE(zip_file_add(za, name.c_str(), zip_source_buffer(za, zeros.data(), zeros.size(), 0), 0), 0);
  }
  EXPECT_EQ(zip_close(za), 0);
  return readAll(path);
}

// A small package that unpacks to far more than any extension needs is
// refused before its manifest is read whole (the archive compresses the
// padding to almost nothing).
TEST_F(XpiTest, PackagesThatUnpackTooFarAreRefused) {
  const std::string manifest = R"({"version":"1.0"})";
  const std::string padded = std::string(kMaxXPIManifestSize, ' ') + manifest;
  const std::string exact = std::string(kMaxXPIManifestSize - manifest.size(), ' ') + manifest;
  const struct {
    const char* name;
    std::string bytes;
    const char* wantError;  // nullptr: read
  } cases[] = {
      {"manifest of exactly the bound", makeZip({{"manifest.json", exact}}), nullptr},
      {"manifest one byte past the bound", makeZip({{"manifest.json", padded}}), "manifest.json larger than 1048576 bytes"},
      {"members past the bound together", manyZeroMembers(manifest, 16, kMaxXPIUnpackedSize / 16 + 1), "xpi unpacks to more than 268435456 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("bomb.xpi", c.bytes);
    EXPECT_LT(fs::file_size(platform::pathFromUtf8(path)), 2u * 1024 * 1024);  // small on disk
    auto v = readXPIVersion(path);
    if (c.wantError == nullptr) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(*v, "1.0");
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.wantError);
    }
  }
}

// An entry that is encrypted cannot be opened without its password.
std::string encryptedManifestZip() {
  TempDir dir;
  const std::string path = dir.str("enc.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  if (za == nullptr) return {};
  const std::string data = R"({"version":"1"})";
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  const zip_int64_t idx = zip_file_add(za, "manifest.json", src, 0);
  EXPECT_GE(idx, 0);
  EXPECT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret"), 0);
  EXPECT_EQ(zip_close(za), 0);
  return readAll(path);
}

TEST_F(XpiTest, EntryThatCannotBeOpenedGivesTheReadersError) {
  auto v = readXPIVersion(write("m.xpi", encryptedManifestZip()));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "No password provided");
}

TEST_F(XpiTest, LeavesNoOpenHandle) {
  const auto path = write("bad.xpi", "garbage");
#ifndef _WIN32
  const auto before = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
#endif
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(readXPIVersion(path).ok());
    EXPECT_TRUE(readXPIVersion(write("good.xpi", makeXpi("1.0"))).ok());
  }
#ifndef _WIN32
  const auto after = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  EXPECT_EQ(before, after);
#else
  // No list of open descriptors here; a file still open somewhere can be
  // neither removed nor made again under its name.
  for (const char* name : {"bad.xpi", "good.xpi"}) {
    std::error_code ec;
    EXPECT_TRUE(fs::remove(dir.path / name, ec)) << name << ": " << ec.message();
    std::ofstream again(dir.path / name, std::ios::binary);
    EXPECT_TRUE(again.is_open()) << name;
  }
#endif
}

}  // namespace
}  // namespace orv::launcher
