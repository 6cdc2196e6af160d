#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/filecopy.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

namespace orv::platform {
namespace {

using testkit::TempDir;

TEST(FsTest, WriteFileAppliesModeToExistingFile) {
  TempDir d;
  const auto p = platform::utf8Path(d.path / "conf.yaml");
  ASSERT_FALSE(writeFile(p, "long old content\n", 0644));
  ASSERT_FALSE(writeFile(p, "new\n", 0600));
  EXPECT_EQ(*readFile(p), "new\n");
  if (testkit::fileModesKept()) {
    EXPECT_EQ(testkit::fileMode(p), 0600u);
  }
  EXPECT_TRUE(writeFile(platform::utf8Path(d.path / "missing" / "x"), "x", 0600));
  EXPECT_FALSE(readFile(platform::utf8Path(d.path / "missing" / "x")).ok());
}

TEST(FsTest, AtomicWriteLeavesNoTemporaryFiles) {
  TempDir d;
  const auto p = platform::utf8Path(d.path / "accounts.json");
  ASSERT_FALSE(writeFileAtomic(p, "one", 0600));
  ASSERT_FALSE(writeFileAtomic(p, "two", 0600));
  EXPECT_EQ(*readFile(p), "two");
  if (testkit::fileModesKept()) {
    EXPECT_EQ(testkit::fileMode(p), 0600u);
  }
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 1);
  // A destination that is a folder cannot be replaced; the temporary is removed.
  fs::create_directories(d.path / "dir");
  EXPECT_TRUE(writeFileAtomic(platform::utf8Path(d.path / "dir"), "x", 0600));
  entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(FsTest, TempFileAndReplace) {
  TempDir d;
  auto t = File::createTemp(platform::utf8Path(d.path), "dl-*.part");
  ASSERT_TRUE(t.ok());
  const std::string name = platform::fileName(t->path());
  EXPECT_EQ(name.rfind("dl-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 5), ".part");
  ASSERT_FALSE(t->write("payload"));
  ASSERT_FALSE(t->close());
  const auto dst = platform::utf8Path(d.path / "final.bin");
  writeFile(dst, "old", 0644);
  ASSERT_FALSE(replaceFileAtomically(t->path(), dst));
  EXPECT_EQ(*readFile(dst), "payload");
  EXPECT_FALSE(fs::exists(t->path()));
}

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FsTest, CopyTreeTreatsLinksAsAsked) {
  TempDir dir;
  const fs::path src = dir.path / "tree";
  fs::create_directories(src / "sub");
  std::ofstream(src / "a.txt") << "a";
  std::ofstream(src / "sub" / "b.txt") << "b";
  std::error_code ec;
  fs::create_symlink(src / "a.txt", src / "file-link", ec);
  if (!ec) fs::create_directory_symlink(src / "sub", src / "folder-link", ec);
  // Windows grants the making of symbolic links only to some accounts.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  // Where the system can make one, a named pipe stands for the entries
  // that are neither file, folder nor link.
  const bool pipe = testkit::makeNamedPipe(src / "pipe");

  // Only links to files are copied, as files; the rest is left out.
  ASSERT_FALSE(copyTree(platform::utf8Path(src), platform::utf8Path(dir.path / "files"), TreeLinks::filesOnly));
  EXPECT_EQ(contentOf(dir.path / "files" / "sub" / "b.txt"), "b");
  EXPECT_FALSE(fs::is_symlink(dir.path / "files" / "file-link"));
  EXPECT_EQ(contentOf(dir.path / "files" / "file-link"), "a");
  EXPECT_FALSE(fs::exists(dir.path / "files" / "folder-link"));
  EXPECT_FALSE(fs::exists(dir.path / "files" / "pipe"));
  fs::create_symlink(dir.path / "nowhere", src / "broken");
  EXPECT_FALSE(copyTree(platform::utf8Path(src), platform::utf8Path(dir.path / "files2"), TreeLinks::filesOnly));
  EXPECT_FALSE(fs::exists(dir.path / "files2" / "broken"));

  // Reading through every entry: a broken link stops the copy, at its name,
  // after everything that sorts before it.
  if (pipe) fs::remove(src / "pipe");
  const Error e = copyTree(platform::utf8Path(src), platform::utf8Path(dir.path / "through"), TreeLinks::copyThrough);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("broken"), std::string::npos) << e.message();
  EXPECT_EQ(contentOf(dir.path / "through" / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(dir.path / "through" / "file-link"));
}

// The process's file creation mask, from the system's own report; nullopt
// where there is none to read.
std::optional<unsigned> creationMask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  }
  return std::nullopt;
}

// Copies never carry a source's permissions over, and never grant more than
// the creation mask allows: a world-writable template does not give
// world-writable copies (0644 with the usual mask 022).
TEST(FsTest, CopiesTakeTheirModeFromTheCreationMask) {
  if (!testkit::fileModesKept()) GTEST_SKIP() << "this system keeps no permission bits";
  const auto mask = creationMask();
  if (!mask) GTEST_SKIP() << "no file creation mask on this system";
  TempDir dir;
  const fs::path src = dir.path / "template";
  fs::create_directories(src / "extensions");
  std::ofstream(src / "user.js") << "user_pref";
  std::ofstream(src / "extensions" / "addon.xpi") << "PK";
  fs::permissions(src / "user.js", fs::perms(0666));
  fs::permissions(src / "extensions" / "addon.xpi", fs::perms(0777));
  fs::permissions(src / "extensions", fs::perms(0777));
  const unsigned wantFile = 0666u & ~*mask;
  const unsigned wantDir = 0755u & ~*mask;
  for (TreeLinks links : {TreeLinks::copyThrough, TreeLinks::filesOnly}) {
    const fs::path dst = dir.path / (links == TreeLinks::filesOnly ? "files" : "through");
    ASSERT_FALSE(copyTree(platform::utf8Path(src), platform::utf8Path(dst), links));
    EXPECT_EQ(testkit::fileMode(dst / "user.js"), wantFile);
    EXPECT_EQ(testkit::fileMode(dst / "extensions" / "addon.xpi"), wantFile);
    EXPECT_EQ(testkit::fileMode(dst / "extensions"), wantDir);
  }
  ASSERT_FALSE(copyFile(platform::utf8Path(src / "user.js"), platform::utf8Path(dir.path / "single" / "user.js")));
  EXPECT_EQ(testkit::fileMode(dir.path / "single" / "user.js"), wantFile);
}

// Paths are UTF-8 text outside the platform layer: a folder named in
// Chinese, with a blank, is made, written to, listed and removed under
// exactly that name (on Windows a narrow std::string path would be read in
// the ANSI code page and name another folder).
TEST(PathsTest, NonAsciiNamesReachTheSystemUnchanged) {
  TempDir dir;
  const std::string name = "张伟 的 Orvane";
  const std::string folder = joinPath(dir.str(), name);
  const std::string file = joinPath(joinPath(folder, "Жук"), "é.txt");
  ASSERT_FALSE(makeDirs(parentPath(file)));
  ASSERT_FALSE(writeFile(file, "x", 0644));
  EXPECT_TRUE(pathExists(file));
  EXPECT_TRUE(isDirectory(folder));
  EXPECT_EQ(fileName(file), "é.txt");
  EXPECT_EQ(fileName(parentPath(parentPath(file))), name);
  auto back = readFile(file);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, "x");
  // The system lists the folder under the same name.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir.path)) listed.push_back(utf8Path(e.path().filename()));
  EXPECT_EQ(listed, std::vector<std::string>{name});
  EXPECT_EQ(utf8Path(pathFromUtf8(folder)), folder);
  auto real = canonicalPath(file);
  ASSERT_TRUE(real.ok()) << real.error().message();
  EXPECT_EQ(fileName(*real), "é.txt");
  // Removal: a missing path is success; a tree goes whole.
  EXPECT_FALSE(removePath(joinPath(folder, "missing")));
  EXPECT_FALSE(removeTree(folder));
  EXPECT_FALSE(pathExists(folder));
  EXPECT_TRUE(pathMissing(folder));
}

// The test kit's files named by UTF-8 text (as TempDir::str and the
// programs give paths) are the files of that name, under a temporary folder
// that is itself named in Chinese with a blank in the Windows stage.
TEST(PathsTest, TestKitFilesNamedByUtf8TextAreThoseFiles) {
  TempDir dir;
  if (const std::string stageTemp = getEnv("ORV_TEST_WINDOWS_TEMP"); !stageTemp.empty()) {
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(dir.path.parent_path(), pathFromUtf8(stageTemp), ec))
        << utf8Path(dir.path) << " is not under " << stageTemp << ": " << ec.message();
  }
  const std::string file = dir.str("数据 文件/记录.txt");
  const fs::path same = dir.path / pathFromUtf8("数据 文件") / pathFromUtf8("记录.txt");
  testkit::writeAll(file, "一");
  EXPECT_EQ(testkit::readAll(same), "一");
  testkit::writeAll(same, "二");
  EXPECT_EQ(testkit::readAll(file), "二");
  EXPECT_EQ(testkit::readAll(file.c_str()), "二");
}

}  // namespace
}  // namespace orv::platform
