// The launcher's whole run as a real process, with the real agent and a
// test browser program.
#include <algorithm>
#include <atomic>
#include <regex>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/signature.hpp"
#include "platform/crypto.hpp"

#include "launcher_fixture.hpp"
#include "platform/paths.hpp"

namespace orv::launcher::testing {
namespace {

const std::string kStarted = R"(started orv-agent pid=\d+)";
const std::string kListening = R"(orv-agent listening on 127\.0\.0\.1:1081)";
const std::string kBinUpdate = R"(bin update: .*)";
const std::string kExePattern = exePattern();
const std::string kFirefoxMissing = exe("firefox") + " missing";

// Ways out of the run that end before or without a browser session.
struct EarlyEndCase {
  std::string name;
  std::function<void(Bundle&)> setUp;
  std::vector<std::string> lines;
};

TEST(LauncherRun, EndsEarlyWithItsLogLinesAndTheAgentStopped) {
  const std::vector<EarlyEndCase> cases = {
      {"browser missing", [](Bundle&) {},
       {"launcher start", kBinUpdate, kStarted, kListening, kFirefoxMissing}},
      {"browser cannot start",
       [](Bundle& b) {
         writeAll(b.browser(), "not a program\n");
         fs::permissions(b.browser(), fs::perms(0644));
       },
       {"launcher start", kBinUpdate, kStarted, kListening,
        "failed to start firefox: fork/exec .*firefox" + kExePattern + ": .*"}},
      {"agent missing",
       [](Bundle& b) { fs::remove(b.root / "bin" / exe("orv-agent")); },
       {"launcher start", kBinUpdate, R"(orv-agent missing: .*[/\\]prog[/\\]bin[/\\]orv-agent)" + kExePattern,
        kFirefoxMissing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b;
    c.setUp(b);
    auto status = b.run(b.env());
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->describe();
    expectLines(b.lines(), c.lines);
    // The profile, the seed and the agent's stop happened whatever the browser did.
    EXPECT_EQ(readAll(b.data / "profile" / "user.js"), readAll(b.root / "profile" / "user.js"));
    EXPECT_TRUE(fs::is_directory(b.data / "profile" / "extensions"));
    EXPECT_EQ(readAll(b.data / "hysteria.yaml"), "server: seed\n");
    const int agentPid = numberAfter(b.lines(), "started orv-agent pid=");
    if (agentPid > 0) {
      EXPECT_FALSE(processAlive(agentPid));
    }
    EXPECT_FALSE(agentAddressOpen());
  }
}

// A key in the program folder's update-keys.pub makes the run require
// signed documents: an unsigned bundle manifest is refused with one line,
// nothing is downloaded or replaced, and the run goes on.
TEST(LauncherRun, TheProgramFolderKeysRefuseAnUnsignedManifest) {
  TestServer server;
  std::atomic<int> fileGets{0};
  server.srv().Get("/files/agent", [&](const httplib::Request&, httplib::Response& res) {
    ++fileGets;
    res.set_content("agent v9", "application/octet-stream");
  });
  server.srv().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"9","files":[{"name":"orv-agent","url":")" + server.url("/files/agent") +
                        R"(","sha256":")" + platform::sha256Hex("agent v9") + R"("}]})",
                    "application/json");
  });
  server.start();
  Bundle b;
  writeAll(b.root / "update-keys.pub",
           "# the release key\n" + signature::formatPublicKey(signature::generateKeyPair().publicKey));
  const std::string agentBefore = readAll(b.root / "bin" / exe("orv-agent"));
  auto env = b.env();
  std::erase_if(env, [](const std::string& e) { return e.rfind("ORV_BIN_MANIFEST_URL=", 0) == 0; });
  env.push_back("ORV_BIN_MANIFEST_URL=" + server.url("/manifest.json"));
  auto status = b.run(env);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  const std::string url = std::regex_replace(server.url("/manifest.json"), std::regex(R"([.])"), R"(\.)");
  expectLines(b.lines(), {"launcher start", "bin update: untrusted bin manifest " + url +
                                                ": signature missing: " + url + R"(\.minisig answered 404 Not Found)",
                          kStarted, kListening, kFirefoxMissing});
  EXPECT_EQ(fileGets.load(), 0);
  EXPECT_EQ(readAll(b.root / "bin" / exe("orv-agent")), agentBefore);
  EXPECT_FALSE(fs::exists(b.root / "bin" / ".bin-version"));
}

// A signed manifest past its expiry is not acted on: the log says that
// updates are stale, and so does the start page of the agent the launcher
// then starts, while the session runs.
TEST(LauncherRun, AnExpiredSignedManifestSaysUpdatesAreStale) {
  const signature::KeyPair key = signature::generateKeyPair();
  const std::string manifest = json::dump(json::Value{{"version", "9"},
                                                      {"product", "orvane"},
                                                      {"platform", std::string(platform::kUpdatePlatform)},
                                                      {"expires", "2020-01-01T00:00:00Z"},
                                                      {"files", json::Value::array()}});
  auto sig = signature::sign(key.secretKey, manifest, "timestamp:1577000000\tversion:9\tfile:manifest.json");
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  TestServer server;
  server.serve("/manifest.json", manifest);
  server.serve("/manifest.json.minisig", *sig);
  server.start();
  Bundle b;
  b.useTestBrowser();
  writeAll(b.root / "update-keys.pub", signature::formatPublicKey(key.publicKey));
  const fs::path stop = b.dir.path / "stop-browser";
  auto env = b.env({"ORV_TEST_BROWSER_STOP_FILE=" + u8(stop)});
  std::erase_if(env, [](const std::string& e) { return e.rfind("ORV_BIN_MANIFEST_URL=", 0) == 0; });
  env.push_back("ORV_BIN_MANIFEST_URL=" + server.url("/manifest.json"));
  PidGuard browsers;
  auto launcher = b.start(env);
  ASSERT_TRUE(launcher.has());
  const auto logged = [&](const std::string& prefix) {
    const auto lines = b.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  const bool sessionUp = eventually([&] { return logged("started firefox pid="); }, 60s);
  browsers.pids.push_back(numberAfter(b.lines(), "started firefox pid="));
  EXPECT_TRUE(sessionUp) << readAll(b.data / "launcher.log");
  if (sessionUp) {
    http::Request req;
    req.url = "http://127.0.0.1:1081/";
    req.timeout = 10s;
    auto page = http::send(req);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("更新已过期"), std::string::npos) << page->body;
  }
  writeAll(stop, "");
  ASSERT_TRUE(launcher->waitFor(60s).has_value());
  EXPECT_TRUE(logged("bin update: untrusted bin manifest " + server.url("/manifest.json") +
                     ": expired at 2020-01-01T00:00:00Z: updates are stale"))
      << readAll(b.data / "launcher.log");
  EXPECT_FALSE(fs::exists(b.root / "bin" / ".bin-version"));
}

TEST(LauncherRun, WithoutADataFolderCreatesAndStartsNothing) {
  Bundle b;
  b.useTestBrowser();
  auto env = b.env();
  std::erase_if(env, [](const std::string& e) {
    for (const auto& name : kDataBaseVars) {
      if (e.rfind(name + "=", 0) == 0) return true;
    }
    return false;
  });
  auto status = b.run(env);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(fs::exists(b.dataBase));
  EXPECT_FALSE(fs::exists(b.dir.path / "home"));
  EXPECT_TRUE(readBrowserRecords(b.records).empty());
  EXPECT_FALSE(agentAddressOpen());
}

TEST(LauncherRun, AnExistingTunnelConfigurationIsNeverOverwritten) {
  Bundle b;
  writeAll(b.data / "hysteria.yaml", "server: mine\n");
  writeAll(b.data / "profile" / "orv-bookmarks.html", "mine");
  writeAll(b.root / "profile" / "orv-bookmarks.html", "template");
  ASSERT_TRUE(b.run(b.env()).has_value());
  EXPECT_EQ(readAll(b.data / "hysteria.yaml"), "server: mine\n");
  EXPECT_EQ(readAll(b.data / "profile" / "orv-bookmarks.html"), "mine");
}

// Where the browser's window is shown: on Windows a test desktop (under
// Wine: the test display), with the test browser asked for a window and,
// where the system's taskkill cannot end process trees, the stand-in first
// on PATH for the programs; elsewhere no display at all.
struct BrowserDesktop {
#ifdef _WIN32
  testkit::TreeKillStandIn treeKill;
  TestDisplay desktop;
  std::vector<std::string> window = {"ORV_TEST_BROWSER_WINDOW=1"};
#else
  std::vector<std::string> window;
#endif
};

// The browser's first process hands over to a second and ends at once; the
// run follows the second until it has been gone for the quiet period. On
// Windows the second shows a window on the session's desktop (under Wine:
// the test display) and the run brings it to the foreground; elsewhere there
// is no display and every focus attempt fails.
TEST(LauncherRun, FollowsTheSessionPastItsFirstProcessAndStopsTheAgent) {
  const BrowserDesktop screen;
#ifdef _WIN32
  ASSERT_TRUE(screen.desktop.ok());
  const TestDisplay& desktop = screen.desktop;
#endif
  const std::vector<std::string>& window = screen.window;
  Bundle b;
  b.useTestBrowser();
  const fs::path stop = b.dir.path / "stop-browser";
  PidGuard browsers;
  browsers.programs = {b.browser()};
  auto env = b.env({"ORV_TEST_BROWSER_FORK=1", "ORV_TEST_BROWSER_STOP_FILE=" + platform::utf8Path(stop), "TZ=Europe/Berlin",
                    "moz_requested_locales=en-US", "ORV_AGENT_LISTEN=127.0.0.1:1"});
  env.insert(env.end(), window.begin(), window.end());
  auto launcher = b.start(env);
  ASSERT_TRUE(launcher.has());
  ASSERT_TRUE(eventually([&] { return readBrowserRecords(b.records).size() == 2; }, 30s));
  auto recs = readBrowserRecords(b.records);
  unsigned long browserWindow = 0;
  for (const auto& r : recs) {
    browsers.pids.push_back(r["pid"].get<int>());
    if (r.contains("window")) browserWindow = std::max(browserWindow, r["window"].get<unsigned long>());
  }
  const int first = numberAfter(b.lines(), "started firefox pid=");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(eventually([&] { return !processAlive(first); }, 10s));

  // Exactly four arguments, the data folder with its blank as one of them.
  for (const auto& r : recs) {
    EXPECT_EQ(r["args"], nlohmann::json::array({"-no-remote", "-profile", platform::utf8Path(b.data / "profile"),
                                                "http://127.0.0.1:1081/"}));
    std::vector<std::string> env = r["env"];
    EXPECT_EQ(std::count(env.begin(), env.end(), "TZ=UTC"), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "MOZ_REQUESTED_LOCALES=zh-CN"), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) {
                              return e.rfind("TZ=", 0) == 0 || e.rfind("moz_requested_locales=", 0) == 0;
                            }),
              1);
  }
#ifdef _WIN32
  ASSERT_NE(browserWindow, 0u) << "the browser showed no window";
  EXPECT_TRUE(eventually([&] { return desktop.isWithin(desktop.focusedWindow(), browserWindow); }, 10s))
      << "the browser's window is not in the foreground";
#endif

  // Longer than the quiet period after the first process ended: still running.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(launcher->tryWait().has_value());
  EXPECT_TRUE(agentAddressOpen());
  writeAll(stop, "");
  auto status = launcher->waitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  auto lines = b.lines();
#ifdef _WIN32
  const std::string focused = "firefox window focused hwnd=" + std::to_string(browserWindow);
#else
  // Without a display every focus attempt fails and is logged; the run goes on.
  const auto noDisplay = std::count(lines.begin(), lines.end(), "firefox focus locate error: cannot open X display");
  EXPECT_GE(noDisplay, 1);
  std::erase(lines, "firefox focus locate error: cannot open X display");
  const std::string focused = "firefox window was not brought to foreground";
#endif
  expectLines(lines, {"launcher start", kBinUpdate, kStarted, kListening, R"(started firefox pid=\d+)",
                      "firefox session detected", focused, "firefox session ended"});
  const int agentPid = numberAfter(lines, "started orv-agent pid=");
  EXPECT_FALSE(processAlive(agentPid));
  EXPECT_FALSE(agentAddressOpen());
}

#ifndef _WIN32
// Where the bundle's browser program is the system's Firefox, the user's own
// Firefox runs the very same program file, on a profile of its own: it is
// never taken for the session and its window is never focused. Here the
// launcher's own browser ends at once, so the run ends soon after it while
// the user's browser goes on.
TEST(LauncherRun, TheUsersOwnBrowserOfTheSameProgramIsNeverTheSession) {
  TestDisplay x;
  ASSERT_TRUE(x.ok()) << "the test display did not start";
  Bundle b;
  b.useTestBrowser();
  platform::ProcessSpec spec;
  spec.program = platform::utf8Path(b.browser());
  spec.args = {"-profile", platform::utf8Path(b.dir.path / "users-own-profile")};
  spec.env = b.env({"DISPLAY=" + x.display(), "ORV_TEST_BROWSER_WINDOW=1", "ORV_TEST_BROWSER_COLOR=0x30a030"});
  auto started = platform::Process::start(spec);
  ASSERT_TRUE(started.ok()) << started.error().message();
  platform::ProcessGuard users(std::move(started.value()), 500ms);
  ASSERT_TRUE(eventually([&] { return readBrowserRecords(b.records).size() == 1; }, 30s));
  const unsigned long usersWindow = readBrowserRecords(b.records).front().value("window", 0ul);
  ASSERT_NE(usersWindow, 0u);
  x.raiseAndFocus(usersWindow);
  ASSERT_EQ(x.focusedWindow(), usersWindow);

  const fs::path stop = b.dir.path / "stop-at-once";
  writeAll(stop, "");
  PidGuard browsers;
  browsers.pids.push_back(users->pid());
  auto launcher = b.start(b.env({"DISPLAY=" + x.display(), "ORV_TEST_BROWSER_STOP_FILE=" + platform::utf8Path(stop)}));
  ASSERT_TRUE(launcher.has());
  // The launcher's browser ends as soon as it has started; the launcher
  // follows it to the end within its waits (10 s for the session, 5 s for a
  // window, 3 s quiet), and never until the user's browser ends.
  auto status = launcher->waitFor(60s);
  ASSERT_TRUE(status.has_value()) << "the launcher took the user's browser for its session\n"
                                  << readAll(b.data / "launcher.log");
  EXPECT_TRUE(status->success());
  auto lines = b.lines();
  for (const auto& l : lines) EXPECT_NE(l.rfind("firefox window focused", 0), 0u) << l;
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back() == "firefox session never appeared" || lines.back() == "firefox session ended")
      << lines.back();
  EXPECT_FALSE(users->tryWait().has_value()) << "the user's browser was ended";
  EXPECT_EQ(x.focusedWindow(), usersWindow);
  EXPECT_FALSE(processAlive(numberAfter(lines, "started orv-agent pid=")));
  EXPECT_FALSE(agentAddressOpen());
}

// A browser program whose processes never run under its own path (a script
// that hands over to another program): no session, the agent is stopped.
TEST(LauncherRun, GivesUpWhenTheSessionNeverAppears) {
  Bundle b;
  const fs::path pidFile = b.dir.path / "browser.pid";
  writeAll(b.browser(), "#!/bin/sh\necho $$ > '" + platform::utf8Path(pidFile) + "'\nexec sleep 60\n");
  fs::permissions(b.browser(), fs::perms(0755));
  PidGuard browser;
  auto status = b.run(b.env());
  if (fs::exists(pidFile)) browser.pids.push_back(std::atoi(readAll(pidFile).c_str()));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  expectLines(b.lines(), {"launcher start", kBinUpdate, kStarted, kListening, R"(started firefox pid=\d+)",
                          "firefox session never appeared"});
  EXPECT_FALSE(agentAddressOpen());
}

// The launcher's own lines so far hold one starting with `prefix`.
bool hasLine(const Bundle& b, const std::string& prefix) {
  for (const auto& l : b.lines()) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Sends the terminal's hang-up (the terminal was closed) with the system's
// kill program.
void hangUp(int pid) {
  platform::ProcessSpec spec;
  spec.program = "kill";
  spec.searchPath = true;
  spec.args = {"-s", "HUP", std::to_string(pid)};
  auto p = platform::Process::start(spec);
  ASSERT_TRUE(p.ok()) << p.error().message();
  platform::ProcessGuard g(std::move(p.value()));
  auto status = g->waitFor(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
}

// Ctrl+C, a termination request or the terminal closing mid-session: the
// run leaves its wait, stops the agent through its one stop path, closes
// the log and ends with status 0. The browser is the user's and stays.
TEST(LauncherRun, ASignalMidSessionStopsTheAgentOnceAndEnds) {
  struct Case {
    std::string name;
    std::string after;  // the line after which the notification comes
    std::function<void(platform::Process&)> send;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"interrupt while focusing", "firefox session detected",
       [](platform::Process& p) { EXPECT_FALSE(p.interrupt()); }, "interrupt"},
      {"termination while waiting for the end", "firefox window was not brought to foreground",
       [](platform::Process& p) { EXPECT_FALSE(p.terminate()); }, "terminated"},
      {"terminal closed while waiting for the end", "firefox window was not brought to foreground",
       [](platform::Process& p) { hangUp(p.pid()); }, "terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b;
    b.useTestBrowser();
    const fs::path stop = b.dir.path / "stop-browser";
    PidGuard browsers;
    auto launcher = b.start(b.env({"ORV_TEST_BROWSER_STOP_FILE=" + platform::utf8Path(stop)}));
    ASSERT_TRUE(launcher.has());
    ASSERT_TRUE(eventually([&] { return hasLine(b, c.after); }, 30s)) << readAll(b.data / "launcher.log");
    const int browser = numberAfter(b.lines(), "started firefox pid=");
    browsers.pids.push_back(browser);
    const int agent = numberAfter(b.lines(), "started orv-agent pid=");
    ASSERT_TRUE(processAlive(agent));

    c.send(*launcher);
    auto status = launcher->waitFor(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->describe();
    auto lines = b.lines();
    std::erase(lines, "firefox focus locate error: cannot open X display");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "received " + c.reason + ", stopping the agent and exiting");
    for (const char* never : {"firefox session ended", "firefox session never appeared"}) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), never), 0) << never;
    }
    // Stopped once: the agent saw one polite end, and nothing of it is left.
    const std::string log = readAll(b.data / "launcher.log");
    size_t stops = 0;
    for (auto at = log.find("received terminated, stopping hysteria"); at != std::string::npos;
         at = log.find("received terminated, stopping hysteria", at + 1)) {
      ++stops;
    }
    EXPECT_EQ(stops, 1u) << log;
    EXPECT_FALSE(processAlive(agent));
    EXPECT_FALSE(agentAddressOpen());
    EXPECT_TRUE(processAlive(browser));
    writeAll(stop, "");
    EXPECT_TRUE(eventually([&] { return !processAlive(browser); }, 10s));
  }
}

#endif  // !_WIN32

// The whole run from a program folder named in Chinese with a blank, the
// data folder under an account named in Chinese: every path the launcher
// makes from its own location, its environment and its files reaches the
// system unchanged (on Windows a path read in the ANSI code page names
// another folder, and nothing starts). The Windows stage runs this under a
// Wine account named in Chinese (ORV_TEST_WINDOWS_ACCOUNT) and uses that
// account's own %LOCALAPPDATA%.
TEST(LauncherRun, RunsWholeFromFoldersNamedInChineseWithBlanks) {
  const BrowserDesktop screen;
#ifdef _WIN32
  ASSERT_TRUE(screen.desktop.ok());
  const TestDisplay& desktop = screen.desktop;
#endif
  Bundle b(platform::pathFromUtf8("程序/张伟 的 Orvane"));
  const std::string account = platform::getEnv("ORV_TEST_WINDOWS_ACCOUNT");
  if (!account.empty()) {
    // A throwaway Wine prefix: its account's data folder is the test's own.
    b.dataBase = platform::pathFromUtf8(platform::getEnv("LOCALAPPDATA"));
    ASSERT_NE(u8(b.dataBase).find("\\" + account + "\\"), std::string::npos) << u8(b.dataBase);
  } else {
    b.dataBase = b.dir.path / platform::pathFromUtf8("用户 李娜/AppData Local");
  }
  b.data = b.dataBase / "Orvane";
  ASSERT_FALSE(platform::removeTree(u8(b.data)));
  struct RemoveData {
    std::string path;
    ~RemoveData() { (void)platform::removeTree(path); }
  } removeData{u8(b.data)};
  b.useTestBrowser();
  const fs::path stop = b.dir.path / platform::pathFromUtf8("关闭 浏览器");
  PidGuard browsers;
  browsers.programs = {b.browser()};
  auto env = b.env({"ORV_TEST_BROWSER_STOP_FILE=" + u8(stop)});
  env.insert(env.end(), screen.window.begin(), screen.window.end());
  auto launcher = b.start(env);
  ASSERT_TRUE(launcher.has());
  ASSERT_TRUE(eventually([&] { return readBrowserRecords(b.records).size() == 1; }, 60s)) << readAll(b.out);
  const auto rec = readBrowserRecords(b.records).front();
  browsers.pids.push_back(rec["pid"].get<int>());

  // The browser runs on the profile prepared in the data folder, and the
  // agent answers while it runs.
  EXPECT_EQ(rec["args"], nlohmann::json::array({"-no-remote", "-profile", u8(b.data / "profile"), "http://127.0.0.1:1081/"}));
  EXPECT_EQ(readAll(b.data / "profile" / "user.js"), readAll(b.root / "profile" / "user.js"));
  EXPECT_TRUE(fs::is_directory(b.data / "profile" / "extensions"));
  EXPECT_EQ(readAll(b.data / "hysteria.yaml"), "server: seed\n");
  EXPECT_TRUE(agentAddressOpen());
#ifdef _WIN32
  const unsigned long browserWindow = rec.value("window", 0ul);
  ASSERT_NE(browserWindow, 0u) << "the browser showed no window";
  EXPECT_TRUE(eventually([&] { return desktop.isWithin(desktop.focusedWindow(), browserWindow); }, 10s))
      << "the browser's window is not in the foreground";
#endif

  // The launcher has found the session and tried to focus it before the
  // browser closes; the launcher then stops the agent and ends.
  const auto focusTried = [&] {
    for (const auto& l : b.lines()) {
      if (l.rfind("firefox window ", 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(focusTried, 60s)) << readAll(b.data / "launcher.log");
  writeAll(stop, "");
  auto status = launcher->waitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  auto lines = b.lines();
#ifdef _WIN32
  const std::string focused = "firefox window focused hwnd=" + std::to_string(browserWindow);
#else
  std::erase(lines, "firefox focus locate error: cannot open X display");
  const std::string focused = "firefox window was not brought to foreground";
#endif
  expectLines(lines, {"launcher start", kBinUpdate, kStarted, kListening, R"(started firefox pid=\d+)",
                      "firefox session detected", focused, "firefox session ended"});
  EXPECT_FALSE(processAlive(numberAfter(lines, "started orv-agent pid=")));
  EXPECT_FALSE(agentAddressOpen());
}

}  // namespace
}  // namespace orv::launcher::testing
