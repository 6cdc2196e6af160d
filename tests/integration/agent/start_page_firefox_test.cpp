// The main profile's start page in the system's Firefox on a private X
// server: the bundle's own user.js makes it the home page, and the page
// follows the tunnel through its three states (down, exit confirmed, exit
// changed). Screenshots of each state go to ORV_TEST_SCREENSHOT_DIR when it
// is set.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_harness.hpp"
#include "common/json.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/program_procs.hpp"
#include "test_display.hpp"

namespace orv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFirefoxDir = "/usr/lib/firefox-esr";

struct StartPageFirefox : ::testing::Test {
  TempDir dir;
  FakeErp erp;
  std::unique_ptr<FakeLookup> lookup;
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<testkit::TestDisplay> x;
  fs::path install, browser, profile;
  platform::ProcessGuard firefox;

  void SetUp() override {
    if (!fs::exists(kFirefoxDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
    lookup = std::make_unique<FakeLookup>(dir.str());
    answer(R"({"status":"success","country":"日本","regionName":"东京","city":"千代田","query":"198.51.100.1"})");
    erp.replyParams("hy.example", 8443, "auth");
    x = std::make_unique<testkit::TestDisplay>();
    ASSERT_TRUE(x->ok()) << "the test display did not start";
    install = platform::pathFromUtf8(dir.str("firefox"));
    ASSERT_TRUE(testkit::makePrivateInstall(kFirefoxDir, "firefox-esr", install));
    browser = install / "firefox-esr";
    profile = platform::pathFromUtf8(dir.str("profile"));
    // The bundle's template, as the launcher copies it, and what a test
    // machine's Firefox needs beside it.
    testkit::writeAll(profile / "user.js",
                      testkit::readAll(fs::path(ORV_SOURCE_DIR) / "bundle" / "profile" / "user.js") +
                          "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                          "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                          "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                          "user_pref(\"app.update.auto\", false);\n");
    fs::create_directories(platform::pathFromUtf8(dir.str("home")));
  }

  void TearDown() override {
    firefox.reset();
    // Content processes of this private installation that outlived it.
    if (!browser.empty()) {
      if (auto ids = platform::programProcessIDs(platform::utf8Path(browser), false)) {
        for (int pid : *ids) (void)platform::killProcessId(pid);
      }
    }
  }

  void answer(const std::string& ipApi) {
    lookup->answer("ip-api", ipApi);
    for (const char* s : {"geoip", "ipinfo", "ipify"}) lookup->answer(s, "<html>busy</html>");
  }

  std::vector<int> firefoxWorkers() {
    auto ids = platform::programProcessIDs(platform::utf8Path(browser), false);
    return ids ? std::vector<int>(ids->begin(), ids->end()) : std::vector<int>{};
  }

  // Whether a window's title holds `part` (the page's title leads it).
  bool windowTitled(const std::string& part) {
    // xdotool's own name match is a regular expression in the C locale,
    // which never matches Chinese text: the titles are compared as bytes.
    return testkit::runTool("sh", {"-c", "DISPLAY='" + x->display() + "' xdotool search --name . getwindowname %@ | grep -qF '" +
                                             part + "'"});
  }

  bool waitForTitle(const std::string& part) {
    return testkit::eventuallyWhileWorking([&] { return windowTitled(part); }, [&] { return firefoxWorkers(); }, 60s,
                                           10min);
  }

  void shoot(const std::string& name) {
    const std::string shots = platform::getEnv("ORV_TEST_SCREENSHOT_DIR");
    if (shots.empty()) return;
    std::this_thread::sleep_for(1s);  // the title is set before the page has been painted
    x->screenshot(shots + "/" + name);
  }
};

TEST_F(StartPageFirefox, HomePageFollowsTheTunnelAndItsExit) {
  const std::string tunnel = uniqueCopyOf(testkit::testProgram("orv-test-fake-tunnel"), dir.str(), "hy-page-");
  agent = std::make_unique<AgentProcess>(
      dir.str(), std::map<std::string, std::string>{{"ORV_AGENT_LISTEN", "127.0.0.1:1081"},
                                                    {"ORV_AGENT_SOCKS", "127.0.0.1:" + std::to_string(freeLoopbackPort())},
                                                    {"ORV_AGENT_HYSTERIA", tunnel},
                                                    {"ORV_AGENT_HYCONF", dir.str("hysteria.yaml")},
                                                    {"ORV_AGENT_DATA", dir.str()},
                                                    {"CURL_CA_BUNDLE", lookup->caFile()},
                                                    {"ORV_FAKE_TUNNEL_ROUTES", lookup->routes()}});
  ASSERT_TRUE(agent->waitReady()) << agent->log();

  // No page named on the command line: the profile's home page opens.
  platform::ProcessSpec spec;
  spec.program = platform::utf8Path(browser);
  spec.args = {"-no-remote", "-profile", platform::utf8Path(profile)};
  spec.env = platform::withEnvironment(
      {"PATH=" + platform::getEnv("PATH"), "HOME=" + dir.str("home")},
      {"DISPLAY=" + x->display(), "MOZ_DISABLE_CONTENT_SANDBOX=1", "MOZ_DISABLE_GMP_SANDBOX=1",
       "MOZ_DISABLE_RDD_SANDBOX=1", "MOZ_DISABLE_SOCKET_PROCESS_SANDBOX=1", "MOZ_CRASHREPORTER_DISABLE=1",
       "MOZ_ENABLE_WAYLAND=0"});
  spec.out = platform::Stdio::null;
  spec.err = platform::Stdio::null;
  auto started = platform::Process::start(spec);
  ASSERT_TRUE(started.ok()) << started.error().message();
  firefox = platform::ProcessGuard(std::move(*started));

  ASSERT_TRUE(waitForTitle("代理未连接")) << agent->log();
  shoot("start-page-tunnel-down.png");

  // The extension connects; the page follows on its own.
  ASSERT_EQ(agent->request("POST", "/connect",
                           json::dump(json::Value{{"erp", erp.base()}, {"token", "t"}, {"order_no", "ORD-1"}}))
                .status,
            200)
      << agent->log();
  ASSERT_TRUE(waitForTitle("已通过代理")) << agent->log();
  shoot("start-page-exit-confirmed.png");

  // The exit moves: the tunnel stops and the page asks.
  answer(R"({"status":"success","country":"德国","regionName":"黑森","city":"法兰克福","query":"203.0.113.9"})");
  ASSERT_EQ(agent->request("POST", "/exit/check").status, 200);
  ASSERT_TRUE(waitForTitle("出口已变化")) << agent->log();
  shoot("start-page-exit-changed.png");
}

}  // namespace
}  // namespace orv::testing
