// The launcher's whole run as a real process, with the real agent and a
// test browser program.
#include "launcher_fixture.hpp"

namespace orv::launcher::testing {
namespace {

const std::string kStarted = R"(started orv-agent pid=\d+)";
const std::string kListening = R"(orv-agent listening on 127\.0\.0\.1:1081)";
const std::string kBinUpdate = R"(bin update: .*)";

// Ways out of the run that end before or without a browser session.
struct EarlyEndCase {
  std::string name;
  std::function<void(Bundle&)> setUp;
  std::vector<std::string> lines;
};

TEST(LauncherRun, EndsEarlyWithItsLogLinesAndTheAgentStopped) {
  const std::vector<EarlyEndCase> cases = {
      {"browser missing", [](Bundle&) {},
       {"launcher start", kBinUpdate, kStarted, kListening, "firefox missing"}},
      {"browser cannot start",
       [](Bundle& b) {
         writeAll(b.browser(), "not a program\n");
         fs::permissions(b.browser(), fs::perms(0644));
       },
       {"launcher start", kBinUpdate, kStarted, kListening, "failed to start firefox: fork/exec .*firefox: .*"}},
      {"agent missing",
       [](Bundle& b) { fs::remove(b.root / "bin" / "orv-agent"); },
       {"launcher start", kBinUpdate, "orv-agent missing: .*/prog/bin/orv-agent", "firefox missing"}},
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

TEST(LauncherRun, WithoutADataFolderCreatesAndStartsNothing) {
  Bundle b;
  b.useTestBrowser();
  auto env = b.env();
  std::erase_if(env, [](const std::string& e) { return e.rfind("HOME=", 0) == 0 || e.rfind("XDG_DATA_HOME=", 0) == 0; });
  auto status = b.run(env);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(fs::exists(b.dataBase));
  EXPECT_FALSE(fs::exists(b.dir.path / "home"));
  EXPECT_TRUE(browserRecords(b.records).empty());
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

// The browser's first process hands over to a second and ends at once; the
// run follows the second until it has been gone for the quiet period.
TEST(LauncherRun, FollowsTheSessionPastItsFirstProcessAndStopsTheAgent) {
  Bundle b;
  b.useTestBrowser();
  const fs::path stop = b.dir.path / "stop-browser";
  PidGuard browsers;
  auto launcher = b.start(b.env({"ORV_TEST_BROWSER_FORK=1", "ORV_TEST_BROWSER_STOP_FILE=" + stop.string(),
                                 "TZ=Europe/Berlin", "moz_requested_locales=en-US", "ORV_AGENT_LISTEN=127.0.0.1:1"}));
  ASSERT_TRUE(launcher.has());
  ASSERT_TRUE(eventually([&] { return browserRecords(b.records).size() == 2; }, 30s));
  auto recs = browserRecords(b.records);
  for (const auto& r : recs) browsers.pids.push_back(r["pid"].get<int>());
  const int first = numberAfter(b.lines(), "started firefox pid=");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(eventually([&] { return !processAlive(first); }, 10s));

  // Exactly four arguments, the data folder with its blank as one of them.
  for (const auto& r : recs) {
    EXPECT_EQ(r["args"], nlohmann::json::array({"-no-remote", "-profile", (b.data / "profile").string(),
                                                "about:blank"}));
    std::vector<std::string> env = r["env"];
    EXPECT_EQ(std::count(env.begin(), env.end(), "TZ=UTC"), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "MOZ_REQUESTED_LOCALES=zh-CN"), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) {
                              return e.rfind("TZ=", 0) == 0 || e.rfind("moz_requested_locales=", 0) == 0;
                            }),
              1);
  }

  // Longer than the quiet period after the first process ended: still running.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(launcher->tryWait().has_value());
  EXPECT_TRUE(agentAddressOpen());
  writeAll(stop, "");
  auto status = launcher->waitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  // Without a display every focus attempt fails and is logged; the run goes on.
  auto lines = b.lines();
  const auto noDisplay = std::count(lines.begin(), lines.end(), "firefox focus locate error: cannot open X display");
  EXPECT_GE(noDisplay, 1);
  std::erase(lines, "firefox focus locate error: cannot open X display");
  expectLines(lines, {"launcher start", kBinUpdate, kStarted, kListening, R"(started firefox pid=\d+)",
                      "firefox session detected", "firefox window was not brought to foreground",
                      "firefox session ended"});
  const int agentPid = numberAfter(lines, "started orv-agent pid=");
  EXPECT_FALSE(processAlive(agentPid));
  EXPECT_FALSE(agentAddressOpen());
}

// A browser program whose processes never run under its own path (a script
// that hands over to another program): no session, the agent is stopped.
TEST(LauncherRun, GivesUpWhenTheSessionNeverAppears) {
  Bundle b;
  const fs::path pidFile = b.dir.path / "browser.pid";
  writeAll(b.browser(), "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nexec sleep 60\n");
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

}  // namespace
}  // namespace orv::launcher::testing
