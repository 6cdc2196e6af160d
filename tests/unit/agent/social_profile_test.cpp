// The environment profile: template copy, the user.js override block, and
// the finders of the template and the browser program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/social/profile.hpp"
#include "agent/social/social.hpp"
#include "platform/env.hpp"
#include "platform/filecopy.hpp"
#include "platform/fs.hpp"
#include "social_test_util.hpp"
#include "platform/paths.hpp"

namespace orv::agent::social {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testutil::readAll;
using testutil::TempDir;
using testutil::writeAll;

// The leading line feed ends the last line of the template's user.js when that file does not end
// with one itself.
const std::string kBlockHead =
    "\n// \xE2\x94\x80\xE2\x94\x80 社媒账号环境覆写(由 orv-agent 生成,每次打开会重写,勿手改)\xE2\x94\x80\xE2\x94\x80\n";
const std::string kProxyLines =
    "user_pref(\"network.proxy.type\", 1);\n"
    "user_pref(\"network.proxy.socks\", \"127.0.0.1\");\n"
    "user_pref(\"network.proxy.socks_port\", 12080);\n"
    "user_pref(\"network.proxy.socks_remote_dns\", true);\n";

TEST(SocialProfileTest, OverrideBlockByteForByte) {
  SocialAccount acc;
  EXPECT_EQ(socialUserJSOverrides(acc, 12080), kBlockHead + kProxyLines);
  // A list that is set but empty must give the same block as an unset one, without an
  // intl.accept_languages line.
  acc.languages = std::vector<std::string>{};
  EXPECT_EQ(socialUserJSOverrides(acc, 12080), kBlockHead + kProxyLines);

  acc.languages = std::vector<std::string>{"zh-CN", "en-US"};
  // The address holds quotes, a backslash, a line feed and the byte 0xFF, which is not valid
  // UTF-8. The first three must come out escaped, so the preference stays on one line; the stray
  // byte passes through unchanged.
  acc.defaultUrl = "https://x.test/?q=\"a\"\\b\n\xff";
  EXPECT_EQ(socialUserJSOverrides(acc, 12080),
            kBlockHead + kProxyLines + "user_pref(\"intl.accept_languages\", \"zh-CN, en-US\");\n" +
                "user_pref(\"browser.startup.homepage\", \"https://x.test/?q=\\\"a\\\"\\\\b\\n\\xff\");\n");

  // Entries are joined with ", " and not trimmed, so " de " keeps its spaces and gives " de ,
  // 日本語". Clearing defaultUrl removes the homepage line again.
  acc.languages = std::vector<std::string>{" de ", "日本語"};
  acc.defaultUrl.clear();
  EXPECT_EQ(socialUserJSOverrides(acc, 1080),
            kBlockHead + "user_pref(\"network.proxy.type\", 1);\n" +
                "user_pref(\"network.proxy.socks\", \"127.0.0.1\");\n" +
                "user_pref(\"network.proxy.socks_port\", 1080);\n" +
                "user_pref(\"network.proxy.socks_remote_dns\", true);\n" +
                "user_pref(\"intl.accept_languages\", \" de , 日本語\");\n");
}

// Gives each test a fresh folder holding a small template, and a manager whose data and bin
// folders lie beside it. Members are initialised in the order they are declared, so dir must stay
// first: m and tpl are built from its path.
class PrepareProfileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<SocialManager> m =
      std::make_unique<SocialManager>(EnvironmentHost{platform::utf8Path(dir.path / "data"), platform::utf8Path(dir.path / "bin")});
  fs::path tpl = dir.path / "profile";
  SocialAccount acc;

  void SetUp() override {
    writeAll(tpl / "user.js", "user_pref(\"a\", 1);");  // no final line feed
    writeAll(tpl / "prefs.js", "template prefs");
    // The template holds the controlled extension next to another one, so the tests can tell
    // leaving out this single file from skipping the extensions folder.
    writeAll(tpl / "extensions" / (std::string(controlledExtensionID) + ".xpi"), "controlled");
    writeAll(tpl / "extensions" / "other@x.xpi", "other");
    writeAll(tpl / "chrome" / "deep" / "userChrome.css", "css");
    acc.id = "acc_20250131_0a1b2c3d";
  }
};

TEST_F(PrepareProfileTest, FirstOpenCopiesTemplateLaterOpensKeepBrowserData) {
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(prepareAccountProfile(acc, m->store().profileDir(acc.id), platform::utf8Path(tpl), 12080));
  const fs::path prof = platform::pathFromUtf8(m->store().profileDir(acc.id));
  EXPECT_EQ(readAll(prof / "prefs.js"), "template prefs");
  EXPECT_EQ(readAll(prof / "chrome" / "deep" / "userChrome.css"), "css");
  EXPECT_EQ(readAll(prof / "extensions" / "other@x.xpi"), "other");
  EXPECT_FALSE(fs::exists(prof / "extensions" / (std::string(controlledExtensionID) + ".xpi")));
  // The template text ends without a line feed, so the block's own first character is what keeps
  // the two apart.
  EXPECT_EQ(readAll(prof / "user.js"), "user_pref(\"a\", 1);" + kBlockHead + kProxyLines);
  if (testkit::fileModesKept()) {
    EXPECT_EQ(testkit::fileMode((prof / "user.js")), 0644u);
  }

  // The browser has run: it changed its prefs and left a startup cache.
  writeAll(prof / "prefs.js", "browser prefs");
  // This file exists only in the profile and new-in-template.txt only in the template. If the
  // second call copied the template again or started from an empty folder, one of the two would
  // show it.
  writeAll(prof / "cookies.sqlite", "cookies");
  writeAll(prof / "startupCache" / "startupCache.8.little", "cache");
  // The controlled extension is put back by hand to show that it is removed on a later open too,
  // not just left out of the first copy.
  writeAll(prof / "extensions" / (std::string(controlledExtensionID) + ".xpi"), "came back");
  writeAll(tpl / "new-in-template.txt", "x");
  acc.defaultUrl = "https://start.test/";
  // The port goes from 12080 to 1080 and a start page is added, so anything left of the first
  // override block can be found in user.js.
  ASSERT_FALSE(prepareAccountProfile(acc, m->store().profileDir(acc.id), platform::utf8Path(tpl), 1080));
  EXPECT_EQ(readAll(prof / "prefs.js"), "browser prefs");
  EXPECT_EQ(readAll(prof / "cookies.sqlite"), "cookies");
  EXPECT_FALSE(fs::exists(prof / "new-in-template.txt"));
  EXPECT_FALSE(fs::exists(prof / "startupCache"));
  EXPECT_FALSE(fs::exists(prof / "extensions" / (std::string(controlledExtensionID) + ".xpi")));
  const std::string userJs = readAll(prof / "user.js");
  // user.js is built again from the template's text plus one new block. Appending to the profile's
  // own copy would leave the old port in it.
  EXPECT_THAT(userJs, StartsWith("user_pref(\"a\", 1);\n// "));
  EXPECT_THAT(userJs, HasSubstr("socks_port\", 1080);"));
  EXPECT_EQ(userJs.find("12080"), std::string::npos);  // earlier overrides never pile up
  EXPECT_THAT(userJs, HasSubstr("browser.startup.homepage\", \"https://start.test/\");\n"));
}

TEST_F(PrepareProfileTest, TemplateWithoutUserJsFailsAfterCopying) {
  // user.js is read after the tree has been copied, so this failure leaves a partly prepared
  // profile behind: prefs.js is already in place when the error is returned.
  fs::remove(tpl / "user.js");
  Error e = prepareAccountProfile(acc, m->store().profileDir(acc.id), platform::utf8Path(tpl), 12080);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), StartsWith("读取模板 user.js 失败: "));
  EXPECT_TRUE(fs::exists(platform::pathFromUtf8(m->store().profileDir(acc.id)) / "prefs.js"));
}

TEST_F(PrepareProfileTest, TemplateLinksToFilesAreCopiedOthersLeftOut) {
  std::error_code ec;
  fs::create_symlink(tpl / "prefs.js", tpl / "linked-prefs.js", ec);
  // Windows grants the making of symbolic links only to some accounts (and
  // Wine makes none).
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  // A link to a folder and a link to nothing must both be skipped without making the call fail.
  // These calls throw on error, which is fine once the first link has shown that links can be
  // made.
  fs::create_directory_symlink(tpl / "chrome", tpl / "linked-chrome");
  fs::create_symlink(dir.path / "nowhere", tpl / "broken");
  // The template named through a link to its folder is walked all the same.
  fs::create_directory_symlink(tpl, dir.path / "tpl-link");
  ASSERT_FALSE(prepareAccountProfile(acc, m->store().profileDir(acc.id), platform::utf8Path(dir.path / "tpl-link"), 12080));
  const fs::path prof = platform::pathFromUtf8(m->store().profileDir(acc.id));
  // The profile gets a regular file with the content of the link's target, so later writes to it
  // cannot reach the template.
  EXPECT_FALSE(fs::is_symlink(prof / "linked-prefs.js"));
  EXPECT_EQ(readAll(prof / "linked-prefs.js"), "template prefs");
  EXPECT_EQ(readAll(prof / "chrome" / "deep" / "userChrome.css"), "css");
  EXPECT_FALSE(fs::exists(prof / "linked-chrome"));
  EXPECT_FALSE(fs::exists(prof / "broken"));
}

TEST_F(PrepareProfileTest, MissingTemplateFolderFails) {
  Error e = prepareAccountProfile(acc, m->store().profileDir(acc.id), platform::utf8Path(dir.path / "nope"), 12080);
  ASSERT_TRUE(e);
  // Unlike a missing user.js, a missing template folder is noticed before anything is created, so
  // no profile folder is left.
  EXPECT_FALSE(fs::exists(platform::pathFromUtf8(m->store().profileDir(acc.id))));
}

TEST(AccountIdTest, WhetherAnIdNamesAFolderIsDecidedWhenTheFileIsRead) {
  // Decoding does not reject an entry for its id. It keeps all eight in file order and records in
  // idNamesFolder whether the id can serve as a single folder name: "a/b" and "c:x" cannot, "名字"
  // can.
  auto doc = decodeAccountsDoc(
      R"({"accounts": [{"id": ".."}, {"id": "."}, {"id": "../escape"}, {"id": "a/b"}, {"id": ""}, {"id": "c:x"},)"
      R"( {"id": "acc_20250131_0a1b2c3d"}, {"id": "名字"}]})");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& a : doc->accounts) got.emplace_back(a.id, a.idNamesFolder);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"..", false},
                                                           {".", false},
                                                           {"../escape", false},
                                                           {"a/b", false},
                                                           {"", false},
                                                           {"c:x", false},
                                                           {"acc_20250131_0a1b2c3d", true},
                                                           {"名字", true}}));
}

TEST(SocialFindersTest, EnvironmentOverridesAndDefaultLocations) {
  TempDir dir;
  const fs::path bin = dir.path / "bin";
  auto findTemplate = defaultTemplateFinder(platform::utf8Path(bin));
  auto findFirefox = defaultFirefoxFinder(platform::utf8Path(bin));
  // Both variables are cleared first, so that values from the shell running the tests cannot hide
  // the default locations.
  platform::unsetEnv("ORV_PROFILE_TEMPLATE");
  platform::unsetEnv("ORV_FIREFOX");

  // Nothing exists yet, so both finders fail. The template's message names the default place, the
  // folder profile beside bin, while the browser's message gives no path.
  auto t = findTemplate();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "找不到 profile 模板(可用 ORV_PROFILE_TEMPLATE 指定): " + platform::utf8Path(dir.path / "profile"));
  auto f = findFirefox();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "找不到Orvane浏览器主程序(可用 ORV_FIREFOX 指定)");

  // The finders were made before these files existed and still find them, so the search happens at
  // the call and not when the finder is made. Empty files are enough, as their content is not
  // checked.
  writeAll(dir.path / "profile" / "user.js", "");
  const fs::path firefox = dir.path / "browser" / testkit::exeName("firefox");
  writeAll(firefox, "");
  ASSERT_TRUE(findTemplate().ok());
  EXPECT_EQ(*findTemplate(), platform::utf8Path(dir.path / "profile"));
  ASSERT_TRUE(findFirefox().ok());
  EXPECT_EQ(*findFirefox(), platform::utf8Path(firefox));

  // The variables are read at every call and taken without any check.
  platform::setEnv("ORV_PROFILE_TEMPLATE", "/does/not/exist");
  platform::setEnv("ORV_FIREFOX", "/no/firefox");
  EXPECT_EQ(*findTemplate(), "/does/not/exist");
  EXPECT_EQ(*findFirefox(), "/no/firefox");
  // A variable that is set but empty counts as unset, so both finders return to the default
  // locations.
  platform::setEnv("ORV_PROFILE_TEMPLATE", "");
  platform::setEnv("ORV_FIREFOX", "");
  EXPECT_EQ(*findTemplate(), platform::utf8Path(dir.path / "profile"));
  EXPECT_EQ(*findFirefox(), platform::utf8Path(firefox));
  // The environment belongs to the whole process, so the variables are removed again for the tests
  // that run after this one.
  platform::unsetEnv("ORV_PROFILE_TEMPLATE");
  platform::unsetEnv("ORV_FIREFOX");

  // A folder counts as an existing path, not just a file.
  EXPECT_TRUE(platform::pathExists(platform::utf8Path(dir.path)));
  EXPECT_FALSE(platform::pathExists(platform::utf8Path(dir.path / "missing")));
}

TEST(SocialFindersTest, CopyFileReplacesContentAndCreatesFolders) {
  TempDir dir;
  // The explicit length 3 keeps the zero byte; built from the literal alone, the string would end
  // after "a". The copy must carry such bytes through.
  writeAll(dir.path / "src.bin", std::string("a\0b", 3));
  // The old content is longer than the new, so a copy that overwrote without truncating would
  // leave a tail behind.
  writeAll(dir.path / "out" / "dst.bin", "much longer old content");
  ASSERT_FALSE(platform::copyFile(platform::utf8Path(dir.path / "src.bin"), platform::utf8Path(dir.path / "out" / "dst.bin")));
  EXPECT_EQ(readAll(dir.path / "out" / "dst.bin"), std::string("a\0b", 3));
  // Neither new nor new/x exists; copyFile has to create both.
  ASSERT_FALSE(platform::copyFile(platform::utf8Path(dir.path / "src.bin"), platform::utf8Path(dir.path / "new" / "x" / "d.bin")));
  // A missing source is an error, and it must not leave an empty destination file.
  EXPECT_TRUE(platform::copyFile(platform::utf8Path(dir.path / "none"), platform::utf8Path(dir.path / "d2")));
  EXPECT_FALSE(fs::exists(dir.path / "d2"));
}

}  // namespace
}  // namespace orv::agent::social
