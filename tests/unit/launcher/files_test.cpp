#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <vector>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "launcher/files.hpp"
#include "platform/filecopy.hpp"
#include "platform/paths.hpp"
#include "launcher/log.hpp"
#include "launcher_test_support.hpp"
#include "platform/crypto.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace orv::launcher {
namespace {

using namespace orv::launcher::testing;
using namespace std::chrono_literals;

std::time_t localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(LauncherLogTest, LineFormatUsesLocalTwentyFourHourClock) {
  EXPECT_EQ(formatLauncherLogLine(localTime(2025, 3, 9, 14, 5, 7), "launcher start"),
            "2025-03-09 14:05:07 launcher start\n");
  EXPECT_EQ(formatLauncherLogLine(localTime(2026, 12, 31, 23, 59, 59), "x"), "2026-12-31 23:59:59 x\n");
  // Messages are written unchanged, line breaks included.
  EXPECT_EQ(formatLauncherLogLine(localTime(2026, 1, 2, 0, 0, 1), "a\r\nb\n"), "2026-01-02 00:00:01 a\r\nb\n\n");
}

TEST(LauncherLogTest, AppendsAcrossRunsAndKeepsEarlierLines) {
  TempDir dir;
  const std::string path = dir.str("launcher.log");
  for (const char* msg : {"first run", "second run"}) {
    Logger log = openLog(path);
    EXPECT_EQ(log->appendPath(), path);
    logLine(log, msg);
    EXPECT_FALSE(log->close());
  }
  const std::string content = readAll(path);
  const auto first = content.find(" first run\n");
  const auto second = content.find(" second run\n");
  ASSERT_NE(first, std::string::npos) << content;
  ASSERT_NE(second, std::string::npos) << content;
  EXPECT_LT(first, second);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
  if (testkit::fileModesKept()) {
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
}

TEST(LauncherLogTest, UnopenableFileGivesDiscardingWriter) {
  TempDir dir;
  // A folder where the file should be cannot be opened for appending.
  fs::create_directories(dir.path / "launcher.log");
  Logger log = openLog(dir.str("launcher.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(dynamic_cast<nopWriteCloser*>(log.get()), nullptr);
  EXPECT_EQ(log->appendPath(), "");
  EXPECT_FALSE(log->write("dropped"));
  logLine(log, "dropped too");
  EXPECT_FALSE(log->close());
  EXPECT_FALSE(log->close());  // closing the discarding writer never fails
  logLine(nullptr, "an absent writer takes nothing");
  EXPECT_TRUE(fs::is_empty(dir.path / "launcher.log"));
}

TEST(LauncherLogTest, ChildProcessAppendsToTheSameFile) {
  TempDir dir;
  const std::string path = dir.str("launcher.log");
  Logger log = openLog(path);
  logLine(log, "before");
  // A child process with both outputs appended to the open log, as the
  // agent is started: its lines land after what the launcher wrote so far,
  // and the launcher's next line after its lines (bytes as written: they
  // end in "\n" alone, on Windows too).
  auto child = testkit::startLogged(testkit::testProgram("orv-test-sleeper"), {"--exit", "0", "child-line"},
                                    std::nullopt, log->appendPath());
  ASSERT_TRUE(child.ok()) << child.error().message();
  platform::ProcessGuard guard = std::move(child).value();
  auto ended = guard->waitFor(60s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->success()) << ended->describe();
  logLine(log, "after");
  (void)log->close();
  const std::string content = readAll(path);
  const auto before = content.find(" before\n");
  const auto childOut = content.find("\narg child-line\n");
  const auto childErr = content.find("\nsleeper on stderr\n");
  const auto after = content.find(" after\n");
  ASSERT_NE(before, std::string::npos) << content;
  ASSERT_NE(childOut, std::string::npos) << content;
  ASSERT_NE(childErr, std::string::npos) << content;
  ASSERT_NE(after, std::string::npos) << content;
  EXPECT_LT(before, childOut) << content;
  EXPECT_LT(before, childErr) << content;
  EXPECT_LT(childOut, after) << content;
  EXPECT_LT(childErr, after) << content;
}

// Why links to files cannot be made here (the C++ library of the Windows
// build makes none: "Function not implemented"), or
// empty when they can; `dir` is left as it was.
std::string noFileLinks(const fs::path& dir) {
  const fs::path probe = dir / ("link-probe-" + randomHex(4));
  std::error_code ec;
  fs::create_symlink(dir / "nothing", probe, ec);
  if (ec) return "no symbolic links to files here: " + ec.message();
  fs::remove(probe, ec);
  return {};
}

TEST(FileHelpersTest, ExistsIsFalseOnAnyError) {
  TempDir dir;
  writeAll(dir.path / "file", "x");
  fs::create_directories(dir.path / "folder");
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {dir.str("file"), true},      {dir.str("folder"), true},
      {dir.str("missing"), false},  {dir.str("file/below-a-file"), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::pathExists(c.path), c.want) << c.path;
}

TEST(FileHelpersTest, ExistsFollowsLinks) {
  TempDir dir;
  if (const std::string why = noFileLinks(dir.path); !why.empty()) GTEST_SKIP() << why;
  writeAll(dir.path / "file", "x");
  fs::create_symlink(dir.path / "file", dir.path / "good-link");
  fs::create_symlink(dir.path / "nothing", dir.path / "dangling-link");
  EXPECT_TRUE(platform::pathExists(dir.str("good-link")));
  EXPECT_FALSE(platform::pathExists(dir.str("dangling-link")));
}

TEST(FileHelpersTest, CopyFileTruncatesLongerTargetAndCreatesFolders) {
  TempDir dir;
  writeAll(dir.path / "src", "short");
  writeAll(dir.path / "dst", "a much longer existing content");
  ASSERT_FALSE(platform::copyFile(dir.str("src"), dir.str("dst")));
  EXPECT_EQ(readAll(dir.path / "dst"), "short");

  ASSERT_FALSE(platform::copyFile(dir.str("src"), dir.str("new/deeper/dst")));
  EXPECT_EQ(readAll(dir.path / "new/deeper/dst"), "short");

  // A large file with arbitrary bytes arrives whole.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  (void)platform::randomBytes(big.data(), big.size());
  writeAll(dir.path / "big", big);
  ASSERT_FALSE(platform::copyFile(dir.str("big"), dir.str("big-copy")));
  EXPECT_EQ(readAll(dir.path / "big-copy"), big);
}

TEST(FileHelpersTest, CopyFileFailures) {
  TempDir dir;
  // A missing source creates nothing, not even the target's folder.
  Error e = platform::copyFile(dir.str("missing"), dir.str("out/dst"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("missing"), std::string::npos) << e.message();
  EXPECT_FALSE(fs::exists(dir.path / "out"));

  // A target that cannot be created.
  writeAll(dir.path / "src", "data");
  fs::create_directories(dir.path / "is-a-folder");
  e = platform::copyFile(dir.str("src"), dir.str("is-a-folder"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("is-a-folder"), std::string::npos) << e.message();

  // A folder as the source opens but cannot be read.
  e = platform::copyFile(dir.str("is-a-folder"), dir.str("copy-of-folder"));
  ASSERT_TRUE(e);
}

TEST(FileHelpersTest, CopyIfMissingNeverOverwrites) {
  TempDir dir;
  writeAll(dir.path / "src", "new");
  writeAll(dir.path / "dst", "old");
  copyIfMissing(dir.str("src"), dir.str("dst"));
  EXPECT_EQ(readAll(dir.path / "dst"), "old");
  copyIfMissing(dir.str("src"), dir.str("fresh"));
  EXPECT_EQ(readAll(dir.path / "fresh"), "new");
  copyIfMissing(dir.str("absent"), dir.str("nothing"));
  EXPECT_FALSE(fs::exists(dir.path / "nothing"));
}

TEST(FileHelpersTest, CopyTreeCopiesFoldersFilesAndLinkedFiles) {
  TempDir dir;
  const bool links = noFileLinks(dir.path).empty();
  const fs::path src = dir.path / "template";
  writeAll(src / "user.js", "user_pref(1);");
  writeAll(src / "extensions/a.xpi", "xpi");
  writeAll(src / "chrome/deep/er/style.css", "css");
  fs::create_directories(src / "empty");
  if (links) fs::create_symlink(src / "user.js", src / "linked.js");
  ASSERT_FALSE(platform::copyTree(platform::utf8Path(src), dir.str("profile"), platform::TreeLinks::filesOnly));
  const fs::path dst = dir.path / "profile";
  EXPECT_EQ(readAll(dst / "user.js"), "user_pref(1);");
  EXPECT_EQ(readAll(dst / "extensions/a.xpi"), "xpi");
  EXPECT_EQ(readAll(dst / "chrome/deep/er/style.css"), "css");
  EXPECT_TRUE(fs::is_directory(dst / "empty"));
  if (!links) GTEST_SKIP() << "files and folders copied; " << noFileLinks(dir.path);
  // A link is copied as the file it points to.
  EXPECT_FALSE(fs::is_symlink(dst / "linked.js"));
  EXPECT_EQ(readAll(dst / "linked.js"), "user_pref(1);");
}

TEST(FileHelpersTest, CopyTreeVisitsInByteOrderAndStopsAtFirstError) {
  TempDir dir;
  const fs::path src = dir.path / "src";
  writeAll(src / "A-upper", "1");
  writeAll(src / "B-dir/inner", "2");
  // Fails when copied: a folder already standing where its copy goes.
  writeAll(src / "Z-broken", "4");
  writeAll(dir.path / "dst/Z-broken/taken", "");
  writeAll(src / "a-lower", "3");
  Error e = platform::copyTree(platform::utf8Path(src), dir.str("dst"), platform::TreeLinks::filesOnly);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("Z-broken"), std::string::npos) << e.message();
  // Upper-case names sort before lower-case ones: everything before the
  // failing entry was copied, nothing after it.
  EXPECT_TRUE(fs::exists(dir.path / "dst/A-upper"));
  EXPECT_EQ(readAll(dir.path / "dst/B-dir/inner"), "2");
  EXPECT_FALSE(fs::exists(dir.path / "dst/a-lower"));
}

#ifndef _WIN32
// Only plain files and folders are copied; a pipe would block the copy for
// good, a link to a folder or nowhere cannot be copied as a file. Each such
// entry is reported and the copy goes on.
TEST(FileHelpersTest, CopyTreeLeavesOutWhatIsNoPlainFileOrFolder) {
  const struct {
    const char* name;
    std::function<void(const fs::path& src, const fs::path& outside)> make;
  } cases[] = {
      {"pipe", [](const fs::path& src, const fs::path&) { ASSERT_EQ(::mkfifo((src / "entry").c_str(), 0644), 0); }},
      {"link to a folder",
       [](const fs::path& src, const fs::path& outside) { fs::create_directory_symlink(outside, src / "entry"); }},
      {"broken link", [](const fs::path& src, const fs::path& outside) {
         fs::create_symlink(outside / "nowhere", src / "entry");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path src = dir.path / "src", outside = dir.path / "outside";
    writeAll(src / "a.js", "a");
    writeAll(src / "z/inner.js", "z");
    writeAll(outside / "secret", "s");
    c.make(src, outside);
    std::vector<std::string> skipped;
    // A copy that blocks on the pipe fails the test by never ending.
    ASSERT_FALSE(platform::copyTree(platform::utf8Path(src), dir.str("dst"), platform::TreeLinks::filesOnly, &skipped));
    EXPECT_EQ(skipped, std::vector<std::string>{platform::utf8Path(src / "entry")});
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "dst/entry")));
    EXPECT_EQ(readAll(dir.path / "dst/a.js"), "a");
    EXPECT_EQ(readAll(dir.path / "dst/z/inner.js"), "z");
  }
}
#endif

TEST(FileHelpersTest, JoinAndDirName) {
  // Joined with the system's own separator.
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(platform::joinPath("/a/b", "c.xpi"), "/a/b" + sep + "c.xpi");
  EXPECT_EQ(platform::joinPath("/a/b/", "c.xpi"), "/a/b/c.xpi");
  EXPECT_EQ(dirName("/a/b/c.xpi"), "/a/b");
  EXPECT_EQ(dirName("c.xpi"), ".");
}

}  // namespace
}  // namespace orv::launcher
