#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

namespace orv::platform {
namespace {

using testkit::TempDir;

TEST(FsTest, WriteFileAppliesModeToExistingFile) {
  TempDir d;
  const auto p = (d.path / "conf.yaml").string();
  ASSERT_FALSE(writeFile(p, "long old content\n", 0644));
  ASSERT_FALSE(writeFile(p, "new\n", 0600));
  EXPECT_EQ(*readFile(p), "new\n");
  EXPECT_EQ(testkit::fileMode(p), 0600u);
  EXPECT_TRUE(writeFile((d.path / "missing" / "x").string(), "x", 0600));
  EXPECT_FALSE(readFile((d.path / "missing" / "x").string()).ok());
}

TEST(FsTest, AtomicWriteLeavesNoTemporaryFiles) {
  TempDir d;
  const auto p = (d.path / "accounts.json").string();
  ASSERT_FALSE(writeFileAtomic(p, "one", 0600));
  ASSERT_FALSE(writeFileAtomic(p, "two", 0600));
  EXPECT_EQ(*readFile(p), "two");
  EXPECT_EQ(testkit::fileMode(p), 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 1);
  // A destination that is a folder cannot be replaced; the temporary is removed.
  fs::create_directories(d.path / "dir");
  EXPECT_TRUE(writeFileAtomic((d.path / "dir").string(), "x", 0600));
  entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(FsTest, TempFileAndReplace) {
  TempDir d;
  auto t = File::createTemp(d.path.string(), "dl-*.part");
  ASSERT_TRUE(t.ok());
  const std::string name = fs::path(t->path()).filename().string();
  EXPECT_EQ(name.rfind("dl-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 5), ".part");
  ASSERT_FALSE(t->write("payload"));
  ASSERT_FALSE(t->close());
  const auto dst = (d.path / "final.bin").string();
  writeFile(dst, "old", 0644);
  ASSERT_FALSE(replaceFileAtomically(t->path(), dst));
  EXPECT_EQ(*readFile(dst), "payload");
  EXPECT_FALSE(fs::exists(t->path()));
}

}  // namespace
}  // namespace orv::platform
