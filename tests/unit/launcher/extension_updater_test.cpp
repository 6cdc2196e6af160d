/*
 * Tests how the launcher keeps its controlled browser extension current: seeding it from a profile
 * template, reading release metadata, then prompting, downloading, checking and replacing the
 * package. A shared fixture gives each test a temporary profile, a real log file and an updater
 * whose prompt and notice are recorded instead of shown. Most update tests talk to a loopback HTTP
 * server, so routes are registered before it starts and URLs are built afterwards, once the port
 * is known. After a failure they compare the installed bytes with those from before and look for
 * leftover download files. The last tests cover file replacement, environment settings and the
 * dialogs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/launcher.hpp"
#include "launcher/update/extension_updater.hpp"
#include "launcher/update/version.hpp"
#include "launcher_test_support.hpp"
#include "platform/crypto.hpp"
#include "platform/paths.hpp"

namespace orv::launcher {
namespace {

using namespace orv::launcher::testing;

// Pastes the values in without JSON escaping, so none of them may contain a quote or a backslash.
std::string flatMetadata(const std::string& version, const std::string& url, const std::string& sha) {
  return R"({"version":")" + version + R"(","url":")" + url + R"(","sha256":")" + sha + R"("})";
}

// Members are initialised in declaration order and build on each other: the paths need `dir`, and
// the logger needs `logPath`. Keep that order when adding fields.
class ExtensionUpdaterTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path templateProfile = dir.path / "template";
  fs::path profile = dir.path / "profile";
  fs::path extensions = profile / "extensions";
  fs::path installed = extensions / (std::string(controlledExtensionID) + ".xpi");
  std::string logPath = dir.str("launcher.log");
  Logger logger = openLog(logPath);
  int prompts = 0;
  // What the recorded prompt replies. A test sets it to false to play a user who declines.
  bool answer = true;
  std::vector<std::string> notices;
  // The log file's content at the moment of the latest notice, which lets a test check the order
  // of logging and notifying.
  std::string logAtNotice;

  // The body runs before the members are destroyed, so the log is closed while `dir` still exists.
  ~ExtensionUpdaterTest() override { (void)logger->close(); }

  // The callbacks capture `this`, so an updater must not outlive the fixture. All updaters made in
  // one test add to the same `prompts` and `notices`.
  extensionUpdater updaterFor(const std::string& latestURL) {
    extensionUpdater u;
    u.client = HttpClient{};
    u.latestURL = latestURL;
    u.ops.prompt = [this](const std::string& current, const std::string& latest) {
      ++prompts;
      // Checked on each prompt: the user may only be asked about a version that compares as newer
      // than the installed one.
      EXPECT_LT(compareVersionStrings(current, latest), 0);
      return answer;
    };
    u.ops.notify = [this](const std::string& version) {
      notices.push_back(version);
      logAtNotice = readAll(logPath);
    };
    u.logger = logger;
    return u;
  }

  void install(const std::string& version) { writeAll(installed, makeXpi(version)); }

  // The installed package is byte-for-byte the one given and no download
  // remnant is left beside it.
  void expectUntouched(const std::string& bytes) {
    EXPECT_EQ(readAll(installed), bytes);
    // A missing folder also yields an empty list here; the byte comparison above is what proves
    // the package is still there.
    EXPECT_TRUE(namesContaining(extensions, ".download-").empty());
  }
};

// The template's package is copied only if the profile has none or an older one. The row 1.5 over
// 1.5.0 shows that equal versions do not count as newer: the profile keeps the text "1.5.0", where
// a copy would have left "1.5".
TEST_F(ExtensionUpdaterTest, EnsurePresentFollowsTheTemplateOnlyWhenStrictlyNewer) {
  const struct {
    const char* templateVersion;  // nullptr: no package in the template
    const char* profileVersion;   // nullptr: no package in the profile
    const char* want;             // nullptr: still none
  } cases[] = {
      {nullptr, nullptr, nullptr}, {"1.6", nullptr, "1.6"}, {"1.4", "1.5", "1.5"},
      {"1.6", "1.5", "1.6"},       {"1.5", "1.5.0", "1.5.0"}, {nullptr, "1.5", "1.5"},
  };
  for (const auto& c : cases) {
    // Each row starts from empty folders. The error code overload keeps the removal from throwing.
    std::error_code ec;
    fs::remove_all(templateProfile, ec);
    fs::remove_all(profile, ec);
    if (c.templateVersion) writeAll(templateProfile / "extensions" / (std::string(controlledExtensionID) + ".xpi"), makeXpi(c.templateVersion));
    if (c.profileVersion) install(c.profileVersion);
    Error e = ensureControlledExtensionPresent(platform::utf8Path(templateProfile), platform::utf8Path(profile));
    EXPECT_FALSE(e) << e.message();
    if (c.want == nullptr) {
      EXPECT_FALSE(fs::exists(installed));
    } else {
      auto v = readXPIVersion(platform::utf8Path(installed));
      // Has to be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(*v, c.want) << (c.templateVersion ? c.templateVersion : "-") << " over "
                            << (c.profileVersion ? c.profileVersion : "-");
    }
  }
}

// Breaks one package at a time, first the template's and then the installed one, and tells the two
// failures apart by their message prefix.
TEST_F(ExtensionUpdaterTest, EnsurePresentReportsUnreadablePackages) {
  const fs::path bundled = templateProfile / "extensions" / (std::string(controlledExtensionID) + ".xpi");
  writeAll(bundled, "not a zip");
  install("1.0");
  Error e = ensureControlledExtensionPresent(platform::utf8Path(templateProfile), platform::utf8Path(profile));
  ASSERT_TRUE(e);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // cause that follows the prefix is left open.
  EXPECT_EQ(e.message().rfind("read bundled extension version: ", 0), 0u) << e.message();

  // The template is now readable and would be newer, so the error can only come from the installed
  // package.
  writeAll(bundled, makeXpi("2.0"));
  writeAll(installed, "broken download");
  e = ensureControlledExtensionPresent(platform::utf8Path(templateProfile), platform::utf8Path(profile));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("read local extension version: ", 0), 0u) << e.message();
  EXPECT_EQ(readAll(installed), "broken download");  // an unreadable package is not replaced
}

// Version 9.0 would be on offer if anyone asked, but without an installed package the check ends
// without an error before going to the network.
TEST_F(ExtensionUpdaterTest, NoInstalledPackageMeansNoRequest) {
  TestServer s;
  s.serve("/latest", flatMetadata("9.0", "x", "y"));
  s.start();
  EXPECT_FALSE(updaterFor(s.url("/latest")).checkAndUpdate(platform::utf8Path(profile)));
  // The server counts before routing, so a request to an unregistered path would show up here too.
  EXPECT_EQ(s.requests.load(), 0);
  EXPECT_FALSE(fs::exists(installed));
}

TEST_F(ExtensionUpdaterTest, UpdatesOverHttpsWithUpperCaseDigest) {
  // The text is empty where TLS servers exist. The skip must come before the TLS server is built,
  // since its constructor records a failure where they do not.
  if (*kNoTlsTestServers != '\0') GTEST_SKIP() << kNoTlsTestServers;
  ASSERT_TRUE(TestCA::get().ok) << "openssl could not make the test certificates";
  // Stays in scope to the end of the test so that both the metadata and the package request trust
  // the test certificate.
  TrustTestCA trust;
  install("1.0");
  const std::string pkg = makeXpi("2.0.0");
  TestServer s(/*tls=*/true);
  s.serve("/pkg.xpi", pkg);
  // Registered by hand because the body holds the package's own URL, and the port is only known
  // after `start()`. The handler builds the body on each request. `pkg` is declared before the
  // server, so it outlives the handler that refers to it.
  s.srv().Get("/latest", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"version":"2.0.0","download_url":")" + s.url("/pkg.xpi") + R"(","sha256":")" +
                        upper(platform::sha256Hex(pkg)) + R"("}})",
                    "application/json");
  });
  s.start();
  Error e = updaterFor(s.url("/latest")).checkAndUpdate(platform::utf8Path(profile));
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(prompts, 1);
  // Here the given bytes are the new package: the replacement is complete and its temporary file
  // is gone.
  expectUntouched(pkg);
  ASSERT_EQ(notices, std::vector<std::string>{"2.0.0"});
  // The log line is written before the notice is shown.
  EXPECT_NE(logAtNotice.find(" updated controlled extension to version 2.0.0\n"), std::string::npos) << logAtNotice;
}

// Fetches metadata only, so no package needs to be installed. Both the flat form and the form
// wrapped in "data" are accepted, and an error must start with the row's prefix.
TEST_F(ExtensionUpdaterTest, MetadataShapesTable) {
  TestServer s;
  // The rows fix these rules: values are trimmed and the digest lower-cased; wrapped fields win
  // over flat ones and their names match in either case; the choice is made field by field, so in
  // "/mixed" the blank wrapped version gives way to the flat "4" while the wrapped digest "333" is
  // kept; a null "data" is ignored, as is anything after the first JSON document.
  const struct {
    const char* path;
    const char* body;
    const char* version;  // nullptr: an error is expected
    const char* url;
    const char* sha;
    const char* errPrefix;
  } cases[] = {
      {"/flat", R"({"version":" 1.2 ","url":"http://h/f","sha256":"ABC"})", "1.2", "http://h/f", "abc", nullptr},
      {"/envelope", R"({"data":{"version":"1.3","download_url":"http://h/e","sha256":"def"}})", "1.3", "http://h/e",
       "def", nullptr},
      {"/both", R"({"version":"1","url":"http://h/flat","sha256":"111","DATA":{"Version":"2","Download_URL":"http://h/env","SHA256":"222"}})",
       "2", "http://h/env", "222", nullptr},
      {"/mixed", R"({"url":"http://h/flat","data":{"version":"   ","sha256":"333"},"version":"4","extra":[1]})", "4",
       "http://h/flat", "333", nullptr},
      {"/null-data", R"({"version":"5","url":"u","sha256":"s","data":null} {"ignored":)", "5", "u", "s", nullptr},
      {"/missing", R"({"version":"5","url":"u"})", nullptr, nullptr, nullptr,
       "latest extension metadata missing required fields"},
      {"/not-json", "<html>oops</html>", nullptr, nullptr, nullptr, "decode latest extension metadata: "},
      {"/number", R"({"version":5,"url":"u","sha256":"s"})", nullptr, nullptr, nullptr,
       "decode latest extension metadata: "},
      {"/data-string", R"({"data":"1.0"})", nullptr, nullptr, nullptr, "decode latest extension metadata: "},
      {"/empty", "", nullptr, nullptr, nullptr, "decode latest extension metadata: EOF"},
      {"/huge", nullptr, nullptr, nullptr, nullptr,
       "decode latest extension metadata: document larger than 1048576 bytes"},
  };
  // Valid metadata whose value only ends after 1 MiB.
  const std::string huge = R"({"version":"9","url":"u","sha256":"s","pad":")" + std::string(1024 * 1024, 'x') + "\"}";
  // Only "/huge" has a null body. Its padding alone is 1024 * 1024 = 1048576 characters, so the
  // JSON around it pushes the document over the limit named in the error.
  for (const auto& c : cases) s.serve(c.path, c.body != nullptr ? std::string(c.body) : huge);
  s.serve("/gone", "nothing", 404);
  s.start();
  for (const auto& c : cases) {
    auto m = updaterFor(s.url(c.path)).fetchLatestRelease();
    if (c.version != nullptr) {
      ASSERT_TRUE(m.ok()) << c.path << ": " << m.error().message();
      EXPECT_EQ(m->Version, c.version) << c.path;
      EXPECT_EQ(m->URL, c.url) << c.path;
      EXPECT_EQ(m->SHA256, c.sha) << c.path;
    } else {
      ASSERT_FALSE(m.ok()) << c.path;
      EXPECT_EQ(m.error().message().rfind(c.errPrefix, 0), 0u) << c.path << ": " << m.error().message();
    }
  }
  auto gone = updaterFor(s.url("/gone")).fetchLatestRelease();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "fetch latest extension metadata: unexpected status 404 Not Found");
}

TEST_F(ExtensionUpdaterTest, NotNewerOrDeclinedDownloadsNothing) {
  install("2.0.0");
  const std::string before = readAll(installed);
  TestServer s;
  s.serve("/same", flatMetadata("2.0", "/pkg", "aa"));  // equal in form only
  s.serve("/older", flatMetadata("1.9", "/pkg", "aa"));
  s.serve("/newer", flatMetadata("2.1", "/pkg", "aa"));
  s.start();
  for (const char* path : {"/same", "/older"}) {
    EXPECT_FALSE(updaterFor(s.url(path)).checkAndUpdate(platform::utf8Path(profile)));
  }
  EXPECT_EQ(prompts, 0);
  answer = false;
  EXPECT_FALSE(updaterFor(s.url("/newer")).checkAndUpdate(platform::utf8Path(profile)));
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(s.requests.load(), 3);  // three metadata requests, no download
  expectUntouched(before);
  EXPECT_TRUE(notices.empty());
}

// Makes the download fail at successive stages: status, transfer, digest, package format and
// version. After each one the old package must be intact.
TEST_F(ExtensionUpdaterTest, DownloadFailuresLeaveThePackageAndNoTemporaryFile) {
  install("1.0");
  const std::string before = readAll(installed);
  const std::string good = makeXpi("2.0.0");
  // Compares equal to 2.0.0 but is spelled differently; the downloaded package must state exactly
  // the announced version.
  const std::string formOnly = makeXpi("2.0");
  // A valid archive with the right version, but the manifest sits in a subfolder and only one at
  // the root counts.
  const std::string noRoot = makeZip({{"sub/manifest.json", R"({"version":"2.0.0"})"}});
  TestServer s;
  s.serve("/good", good);
  s.serve("/form-only", formOnly);
  s.serve("/not-zip", "PK but not really a zip");
  s.serve("/no-root", noRoot);
  s.serve("/missing", "gone", 404);
  s.serveTruncated("/truncated", good);
  s.serveStalled("/stalled", good);
  s.start();

  const struct {
    // The package rows carry their true digest, so they pass that check and fail at the later one
    // they are meant for. "/good" is the reverse: a sound package with a wrong digest.
    const char* path;
    std::string sha;
    const char* errPrefix;
    // The error the failure must be recognisable as, or nullptr where only the message is checked.
    const Error* sentinel;
  } cases[] = {
      {"/good", std::string(64, '0'),
       "downloaded extension sha256 mismatch: expected 0000000000000000000000000000000000000000000000000000000000000000 got ",
       &errSHA256Mismatch},
      {"/form-only", platform::sha256Hex(formOnly), "downloaded extension version mismatch: expected 2.0.0 got 2.0",
       &errExtensionVersionMismatch},
      {"/not-zip", platform::sha256Hex("PK but not really a zip"), "validate downloaded xpi: ", nullptr},
      {"/no-root", platform::sha256Hex(noRoot), "validate downloaded xpi: manifest.json not found in xpi", nullptr},
      {"/missing", "aa", "download extension update: unexpected status 404 Not Found", nullptr},
      {"/truncated", platform::sha256Hex(good), "write extension temp file: ", nullptr},
      {"/stalled", platform::sha256Hex(good), "write extension temp file: ", nullptr},
  };
  for (const auto& c : cases) {
    // The metadata is handed straight to `downloadAndReplace`, so the updater's own URL plays no
    // part.
    extensionUpdater u = updaterFor("unused");
    u.client = HttpClient{};
    // Must stay well below the time the stalled route holds on, at most 1000 waits of 10 ms or
    // about 10 s, so that the client's timeout ends the transfer and not the server.
    u.client->timeout = std::chrono::milliseconds(1000);
    Error e = u.downloadAndReplace(platform::utf8Path(installed), {"2.0.0", s.url(c.path), c.sha});
    ASSERT_TRUE(e) << c.path;
    EXPECT_EQ(e.message().rfind(c.errPrefix, 0), 0u) << c.path << ": " << e.message();
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(e.is(*c.sentinel)) << c.path;
      // Still recognisable after the profile preparation adds its context.
      EXPECT_TRUE(Error::wrap("failed to prepare mutable profile", e).is(*c.sentinel)) << c.path;
    }
    expectUntouched(before);
  }
  EXPECT_TRUE(errSHA256Mismatch.message() == "downloaded extension sha256 mismatch");
  // Matching goes by the error's identity, not its text: a separate error with the same words is
  // not the sentinel.
  EXPECT_FALSE(Error::make("downloaded extension sha256 mismatch").is(errSHA256Mismatch));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(readAll(logPath).find("updated controlled extension"), std::string::npos);

  // Nobody listening at all.
  s.stop();
  // The server object keeps its port number after stopping, so the URL is still well formed and
  // the connection itself fails.
  extensionUpdater u = updaterFor("unused");
  Error e = u.downloadAndReplace(platform::utf8Path(installed), {"2.0.0", s.url("/good"), "aa"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("download extension update: ", 0), 0u) << e.message();
  expectUntouched(before);
}

// The digest belongs to the final body, not the redirect reply. The notice comes from
// `downloadAndReplace` itself, without a prompt.
TEST_F(ExtensionUpdaterTest, FollowsRedirectsToThePackage) {
  install("1.0");
  const std::string pkg = makeXpi("1.1");
  TestServer s;
  s.serve("/files/pkg.xpi", pkg);
  s.redirect("/download", "/files/pkg.xpi");
  s.start();
  Error e = updaterFor("unused").downloadAndReplace(platform::utf8Path(installed),
                                                     {"1.1", s.url("/download"), platform::sha256Hex(pkg)});
  ASSERT_FALSE(e) << e.message();
  expectUntouched(pkg);
  EXPECT_EQ(notices, std::vector<std::string>{"1.1"});
}

// Covers an existing destination, a missing one, and two refusals that must leave the source in
// place.
TEST_F(ExtensionUpdaterTest, ReplaceFileAtomically) {
  writeAll(dir.path / "a", "new");
  writeAll(dir.path / "b", "old");
  ASSERT_FALSE(replaceFileAtomically(dir.str("a"), dir.str("b")));
  EXPECT_EQ(readAll(dir.path / "b"), "new");
  EXPECT_FALSE(fs::exists(dir.path / "a"));

  writeAll(dir.path / "c", "moved");
  ASSERT_FALSE(replaceFileAtomically(dir.str("c"), dir.str("fresh")));
  EXPECT_EQ(readAll(dir.path / "fresh"), "moved");

  // A destination that cannot be replaced keeps the source where it was.
  writeAll(dir.path / "d", "kept");
  // Makes "busy" a folder with something in it, which a file cannot replace.
  writeAll(dir.path / "busy/inside", "x");
  EXPECT_TRUE(replaceFileAtomically(dir.str("d"), dir.str("busy")));
  EXPECT_EQ(readAll(dir.path / "d"), "kept");

  // A NUL would cut the destination short: refused, nothing moved.
  Error e = replaceFileAtomically(dir.str("d"), dir.str("b") + std::string("\0.x", 3));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "invalid argument");
  EXPECT_EQ(readAll(dir.path / "d"), "kept");
  // Cut at the NUL, the destination would be exactly "b", so its unchanged content shows that the
  // call never got that far.
  EXPECT_EQ(readAll(dir.path / "b"), "new");
}

// The environment sets the metadata URL, with surrounding blanks and line breaks trimmed. A value
// of blanks alone counts as not set and gives the built-in address.
TEST_F(ExtensionUpdaterTest, NewUpdaterReadsTheEnvironment) {
  {
    ScopedEnv env("ORV_ACCOUNT_EXTENSION_LATEST_URL", "  http://127.0.0.1:1/latest \n");
    Launcher launcher;
    const auto u = launcher.extensionUpdaterFor(logger);
    EXPECT_EQ(u.latestURL, "http://127.0.0.1:1/latest");
    ASSERT_TRUE(u.client.has_value());
    EXPECT_EQ(u.client->timeout, std::chrono::milliseconds(15000));
    EXPECT_TRUE(u.ops.prompt && u.ops.notify);
    EXPECT_EQ(u.logger, logger);
    // It goes on until the launcher's run is asked to end.
    ASSERT_TRUE(u.client->ops.keepGoing);
    EXPECT_TRUE(u.client->ops.keepGoing());
    // The client asks `keepGoing` again each time, so an updater made earlier also sees the
    // shutdown request.
    launcher.shutdown().requestShutdown();
    EXPECT_FALSE(u.client->ops.keepGoing());
  }
  ScopedEnv blank("ORV_ACCOUNT_EXTENSION_LATEST_URL", "   ");
  const std::string fallback = newExtensionUpdater(nullptr).latestURL;
  EXPECT_EQ(fallback.rfind("https://", 0), 0u) << fallback;
  EXPECT_NE(fallback.find("/api/browser-extension/latest"), std::string::npos) << fallback;
  // The built-in address carries no query string.
  EXPECT_EQ(fallback.find('?'), std::string::npos) << fallback;
}

// Compares whole texts, line breaks included; the prompt names the current version first and the
// latest second.
TEST(ExtensionUpdateDialogTest, Texts) {
  EXPECT_EQ(extensionUpdateCaption, "Orvane账号扩展更新");
  EXPECT_EQ(extensionUpdatePromptMessage("1.0", "1.1"),
            "检测到账号扩展有新版本。\n当前版本：1.0\n最新版本：1.1\n\n是否现在更新？");
  EXPECT_EQ(extensionUpdateSuccessMessage("1.1"), "Orvane账号扩展已更新到版本 1.1。\n\n需要重启浏览器后新版本才会生效。");
}

#ifndef _WIN32
// The prompt and notice go through zenity; a stand-in records how it was
// called and answers with the exit code it is given. (On Windows they are
// message boxes: see the launcher's desktop tests.)
TEST(ExtensionUpdateDialogTest, PromptAndNoticeThroughZenity) {
  TempDir dir;
  fs::copy_file(testkit::testProgram("orv-test-fake-zenity"), dir.path / "zenity");
  const std::string record = dir.str("calls.txt");
  // The search path holds only this folder, so a zenity installed on the machine cannot be picked
  // up.
  ScopedEnv path("PATH", dir.str());
  ScopedEnv log("ORV_FAKE_ZENITY_LOG", record);
  // Cleared so that `DISPLAY` alone decides whether there is a screen to ask on.
  ScopedEnv wayland("WAYLAND_DISPLAY", "");

  {
    ScopedEnv noDisplay("DISPLAY", "");
    EXPECT_FALSE(promptForExtensionUpdate("1.0", "1.1"));  // nobody to ask: No
    notifyExtensionUpdateSuccess("1.1");
    EXPECT_FALSE(fs::exists(record));
  }
  ScopedEnv display("DISPLAY", ":99");
  {
    ScopedEnv yes("ORV_FAKE_ZENITY_EXIT", "0");
    // The version contains markup on purpose: the record checked below must show it unchanged,
    // passed along with `--no-markup`.
    EXPECT_TRUE(promptForExtensionUpdate("1.0", "<b>1.1</b>"));
  }
  {
    ScopedEnv no("ORV_FAKE_ZENITY_EXIT", "1");
    EXPECT_FALSE(promptForExtensionUpdate("1.0", "1.1"));
    notifyExtensionUpdateSuccess("1.1");
  }
  {
    ScopedEnv failed("ORV_FAKE_ZENITY_EXIT", "5");
    // Only exit code 0 means yes; 5 counts as No just like 1.
    EXPECT_FALSE(promptForExtensionUpdate("1.0", "1.1"));
  }
  const std::string calls = readAll(record);
  EXPECT_NE(calls.find("--question\n--no-markup\n--title=Orvane账号扩展更新\n--text=" +
                       extensionUpdatePromptMessage("1.0", "<b>1.1</b>") + "\n--end--\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("--info\n--no-markup\n--title=Orvane账号扩展更新\n--text=" + extensionUpdateSuccessMessage("1.1") +
                       "\n--end--\n"),
            std::string::npos)
      << calls;

  // The display is still set, so this No comes from the missing program alone.
  fs::remove(dir.path / "zenity");
  EXPECT_FALSE(promptForExtensionUpdate("1.0", "1.1"));  // no zenity: No
}
#endif

}  // namespace
}  // namespace orv::launcher
