// One whole launcher run with the system's Firefox on a private X server:
// the session is detected, its window focused, and when Firefox ends the
// launcher stops the agent and exits. Prints the two durations of the run.
#include "launcher/firefox_watch.hpp"
#include "launcher_fixture.hpp"
#include "platform/paths.hpp"

namespace orv::launcher::testing {
namespace {

using Clock = std::chrono::steady_clock;

const fs::path kFirefoxDir = "/usr/lib/firefox-esr";

TEST(RealFirefox, SessionDetectedFocusedAndEndedWithTheAgentStopped) {
  if (!fs::exists(kFirefoxDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
  TestDisplay x;
  ASSERT_TRUE(x.ok()) << "the test display did not start";
  Bundle b;
  ASSERT_TRUE(testkit::makePrivateInstall(kFirefoxDir, "firefox-esr", b.dir.path / "firefox-esr"));
  fs::create_directories(b.root / "browser");
  fs::create_symlink(b.dir.path / "firefox-esr" / "firefox-esr", b.browser());
  writeAll(b.root / "profile" / "user.js",
           "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
           "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
           "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
           "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
           "user_pref(\"app.update.auto\", false);\n"
           "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n");
  fs::create_directories(b.dir.path / "home");
  const std::vector<std::string> firefoxEnv = {
      "DISPLAY=" + x.display(),           "MOZ_DISABLE_CONTENT_SANDBOX=1",       "MOZ_DISABLE_GMP_SANDBOX=1",
      "MOZ_DISABLE_RDD_SANDBOX=1",        "MOZ_DISABLE_SOCKET_PROCESS_SANDBOX=1", "MOZ_CRASHREPORTER_DISABLE=1",
      "MOZ_ENABLE_WAYLAND=0"};

  const firefoxSession session{platform::utf8Path(b.browser()), platform::utf8Path(b.data / "profile")};
  // Every process of this private installation: whatever of it runs is at
  // work on a start.
  auto firefoxWorkers = [&] {
    auto ids = platform::programProcessIDs(platform::utf8Path(b.browser()), false);
    return ids.ok() ? std::vector<int>(ids->begin(), ids->end()) : std::vector<int>{};
  };
  auto hasWindow = [&] {
    auto w = locateFirefoxWindow(session);
    return w.ok() && *w != 0;
  };

  // A first start of Firefox on a new profile builds its caches, which on a
  // busy machine takes minutes; a user's profile has been started before,
  // so this one is too, paid here once (waiting while Firefox is at work,
  // not for a fixed time), then ended politely.
  {
    ScopedEnv display("DISPLAY", x.display());
    fs::create_directories(b.data / "profile");
    const auto warmStart = Clock::now();
    auto warm = testkit::startLogged(platform::utf8Path(b.browser()), {"-no-remote", "-profile", session.profile, "about:blank"},
                                     b.env(firefoxEnv), platform::utf8Path(b.out), 20s);
    ASSERT_TRUE(warm.ok()) << warm.error().message();
    platform::ProcessGuard warmGuard = std::move(warm).value();
    PidGuard warmChildren;
    ASSERT_TRUE(testkit::eventuallyWhileWorking(hasWindow, firefoxWorkers, 60s, 15min))
        << "Firefox's first start showed no window and stopped working on it";
    std::printf("first Firefox start on the profile to its window: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - warmStart).count()));
    auto ids = firefoxWorkers();
    warmChildren.pids.assign(ids.begin(), ids.end());
    warmGuard.reset();
    ASSERT_TRUE(testkit::eventuallyWhileWorking([&] { return firefoxWorkers().empty(); }, firefoxWorkers, 60s,
                                                5min));
  }

  PidGuard leftovers;
  const auto t0 = Clock::now();
  auto launcher = b.start(b.env(firefoxEnv));
  ASSERT_TRUE(launcher.has());
  auto has = [&](const std::string& prefix) {
    for (const auto& l : b.lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  // The launcher and the browser it starts are at work until it has decided.
  auto launcherWorkers = [&] {
    auto ids = firefoxWorkers();
    ids.push_back(launcher->pid());
    return ids;
  };
  ASSERT_TRUE(testkit::eventuallyWhileWorking(
      [&] { return has("firefox session detected") || has("firefox session never"); }, launcherWorkers, 60s, 10min))
      << readAll(b.data / "launcher.log");
  const auto detected = Clock::now();
  const int firefoxPid = numberAfter(b.lines(), "started firefox pid=");
  leftovers.pids.push_back(firefoxPid);
  ASSERT_TRUE(has("firefox session detected")) << readAll(b.data / "launcher.log");
  ASSERT_TRUE(testkit::eventuallyWhileWorking(
      [&] { return has("firefox window focused hwnd=") || has("firefox window was not"); }, launcherWorkers, 60s,
      10min));
  // The launcher itself focused the window: nothing here focuses it.
  ASSERT_TRUE(has("firefox window focused hwnd=")) << readAll(b.data / "launcher.log");
  unsigned long focused = 0;
  for (const auto& l : b.lines()) {
    if (l.rfind("firefox window focused hwnd=", 0) == 0) focused = std::stoul(l.substr(l.find('=') + 1));
  }
  ASSERT_NE(focused, 0u);
  // Firefox may pass the focus on to a window inside its top-level window.
  EXPECT_TRUE(eventually([&] { return x.isWithin(x.focusedWindow(), focused); }, 5s));
  auto ids = firefoxProcessIDs(session);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->count(static_cast<int>(x.windowPid(focused))), 1u);
  EXPECT_TRUE(agentAddressOpen());
  std::this_thread::sleep_for(2s);  // let it draw for the picture
  if (const std::string shots = platform::getEnv("ORV_TEST_SCREENSHOT_DIR"); !shots.empty()) {
    x.screenshot(shots + "/focus-real-firefox.png");
  }

  // The user closes Firefox's window.
  for (int pid : firefoxWorkers()) leftovers.pids.push_back(pid);
  x.closeWindow(focused);
  ASSERT_TRUE(testkit::eventuallyWhileWorking([&] { return firefoxWorkers().empty(); }, firefoxWorkers, 60s, 5min));
  const auto firefoxGone = Clock::now();
  auto status = launcher->waitFor(30s);
  const auto launcherEnd = Clock::now();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(agentAddressOpen());
  auto lines = b.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "firefox session ended");
  EXPECT_FALSE(processAlive(numberAfter(lines, "started orv-agent pid=")));

  using ms = std::chrono::milliseconds;
  std::printf("launcher start to \"firefox session detected\": %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<ms>(detected - t0).count()));
  std::printf("firefox end to launcher exit: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<ms>(launcherEnd - firefoxGone).count()));
}

}  // namespace
}  // namespace orv::launcher::testing
