// An account environment with the real programs: the bundle's orv-agent as
// the main instance, a child orv-agent running the demo tunnel program to
// the demo exit, and the system's Firefox (headless) on the account's own
// profile. The exit resolves names only at a DNS server of the test that
// maps the lookup service and the account's start site to loopback servers,
// so the egress check runs its real probes end to end. The status page is
// then shown in headless Chromium in both of its final states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "dns_responder.hpp"
#include "e2e_kit.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"

namespace orv::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kChromium = "/usr/bin/chromium";

class AccountE2E : public BundleFixture {
 protected:
  fs::path data = tmp.path / "data";
  testsupport::DnsResponder dns;
  // The ip-api lookup service (plain HTTP on port 80): it reports the
  // address it sees the request coming from, as the real one does.
  PageServer lookup{80, [](const httplib::Request& req, const PageServer::Hit&, httplib::Response& res) {
                      res.set_content(json{{"status", "success"},
                                           {"country", "演示"},
                                           {"regionName", "本机"},
                                           {"city", "回环"},
                                           {"query", req.remote_addr}}
                                          .dump(),
                                      "application/json");
                    }};
  PageServer shop;
  platform::ProcessGuard agent;
  std::string agentAddr, mainSocks;
  std::string id;
  int socksPort = 0, agentPort = 0;

  void SetUp() override {
    BundleFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(lookup.ok()) << "cannot listen on 127.0.0.1:80 (the suite runs as root in its own namespace)";
    ASSERT_TRUE(shop.ok());
    dns.set("ip-api.com", {"127.0.0.1"});
    dns.set("shop.e2e.test", {"127.0.0.1"});

    ASSERT_NO_FATAL_FAILURE(startStage("", "orv-e2e-exit", {"ORV_E2E_DNS=" + dns.address()}));

    // The main agent from the program folder, as the launcher starts it
    // (on ports of this test's own). Its environments' browsers run headless.
    agentAddr = "127.0.0.1:" + std::to_string(testkit::freeLoopbackPort());
    mainSocks = "127.0.0.1:" + std::to_string(testkit::freeLoopbackPort());
    std::vector<std::string> env = {"ORV_AGENT_LISTEN=" + agentAddr, "ORV_AGENT_SOCKS=" + mainSocks,
                                    "ORV_AGENT_DATA=" + platform::utf8Path(data),
                                    "ORV_AGENT_HYCONF=" + platform::utf8Path(data / "hysteria.yaml"),
                                    "HOME=" + platform::utf8Path(tmp.path / "home"), "MOZ_HEADLESS=1"};
    for (const auto& e : firefoxEnvironment()) env.push_back(e);
    fs::create_directories(data);
    auto started = testkit::startLogged(platform::utf8Path(bundle / "bin" / "orv-agent"), {},
                                        platform::withEnvironment(platform::environment(), env),
                                        platform::utf8Path(tmp.path / "agent.log"), kGrace);
    ASSERT_TRUE(started.ok()) << started.error().message();
    agent = std::move(started).value();
    ASSERT_TRUE(testkit::eventually([&] { return platform::tcpAccepts(agentAddr, 300ms); }, 20s))
        << testkit::readAll(tmp.path / "agent.log");
  }

  std::string shopUrl() const { return "http://shop.e2e.test:" + std::to_string(shop.port()) + "/start"; }

  // Creates the account and opens its environment through the API.
  void openEnvironment() {
    const json created = postJson(agentAddr, "/social/accounts",
                                  {{"displayName", "演示账号"},
                                   {"cloudOrderNo", "DEMO-0001"},
                                   {"serviceName", "演示出口(本机)"},
                                   {"defaultUrl", shopUrl()}});
    ASSERT_TRUE(created.is_object() && created.value("ok", false)) << created.dump();
    id = created["account"].value("id", "");
    ASSERT_FALSE(id.empty());
    const json opened = postJson(agentAddr, "/social/accounts/" + id + "/open", {{"erp", demo.erpBase}, {"token", token}}, 90s);
    ASSERT_TRUE(opened.is_object() && opened.value("ok", false)) << opened.dump() << testkit::readAll(tmp.path / "agent.log");
    socksPort = opened.value("socksPort", 0);
    agentPort = opened.value("agentPort", 0);
    EXPECT_EQ(socksPort, created["account"].value("socksPort", -1));
    EXPECT_EQ(agentPort, created["account"].value("agentPort", -1));
  }

  std::string statusUrl() const { return "http://" + agentAddr + "/social/status?id=" + id; }

  // Runs headless Chromium on the status page until its timers have run (in
  // virtual time); `mode` is "--dump-dom" (output returned) or a
  // "--screenshot=FILE" argument.
  std::string chromium(const std::string& mode) {
    const fs::path out = tmp.path / ("chromium-" + testkit::randomHex(4) + ".out");
    auto p = testkit::startLogged(kChromium,
                         {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-quic",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--no-proxy-server", "--hide-scrollbars", "--window-size=720,520",
                          "--user-data-dir=" + platform::utf8Path(tmp.path / ("chromium-profile-" + testkit::randomHex(4))),
                          "--virtual-time-budget=20000", mode, statusUrl()},
                         platform::withEnvironment(platform::environment(), {"HOME=" + platform::utf8Path(tmp.path / "home")}),
                         platform::utf8Path(out), kGrace);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p) return {};
    EXPECT_TRUE(p.value()->waitFor(120s).has_value()) << "chromium did not finish";
    p.value().reset();
    return testkit::readAll(out);
  }

  void screenshot(const std::string& name) {
    const std::string shots = platform::getEnv("ORV_TEST_SCREENSHOT_DIR");
    if (shots.empty()) return;
    (void)chromium("--screenshot=" + shots + "/" + name);
    EXPECT_TRUE(fs::exists(platform::pathFromUtf8(shots) / name)) << name;
  }

  void closeEnvironment() {
    const json closed = postJson(agentAddr, "/social/accounts/" + id + "/close");
    ASSERT_TRUE(closed.is_object() && closed.value("ok", false)) << closed.dump();
    EXPECT_TRUE(closed.value("closed", false));
  }
};

std::string commandLineOf(int pid) {
  std::string s = testkit::readAll("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

TEST_F(AccountE2E, EnvironmentRunsFirefoxOnItsOwnProfileAndExit) {
  openEnvironment();
  if (HasFatalFailure()) return;
  const fs::path profile = data / "social" / id / "profile";

  // Firefox runs on the account's own profile, which points it at the
  // account's own SOCKS5 port.
  std::vector<platform::ProcessInfo> browsers;
  ASSERT_TRUE(testkit::eventually([&] {
    browsers = processesUnder(tmp.path / "firefox");
    return !browsers.empty();
  }, 30s));
  bool onProfile = false;
  for (const auto& b : browsers) onProfile = onProfile || commandLineOf(b.pid).find(" -profile " + platform::utf8Path(profile) + " ") != std::string::npos;
  EXPECT_TRUE(onProfile) << commandLineOf(browsers.front().pid);
  const std::string userJs = testkit::readAll(profile / "user.js");
  EXPECT_THAT(userJs, HasSubstr("user_pref(\"network.proxy.socks_port\", " + std::to_string(socksPort) + ");"));
  EXPECT_THAT(userJs, HasSubstr("user_pref(\"network.proxy.socks_remote_dns\", true);"));
  EXPECT_TRUE(platform::tcpAccepts("127.0.0.1:" + std::to_string(socksPort), 300ms));
  EXPECT_TRUE(platform::tcpAccepts("127.0.0.1:" + std::to_string(agentPort), 300ms));
  // The main instance has no tunnel: the account's port is the only way out.
  EXPECT_FALSE(platform::tcpAccepts(mainSocks, 300ms));

  // Its start page came through the exit, the name resolved there.
  ASSERT_TRUE(testkit::eventually([&] { return !shop.hitsFor("/start").empty(); }, 60s))
      << testkit::readAll(tmp.path / "agent.log");
  for (const auto& h : shop.hits()) {
    EXPECT_EQ(h.peer.exe, demo.exitExe) << h.path << " came from pid " << h.peer.pid;
    EXPECT_EQ(h.host, "shop.e2e.test:" + std::to_string(shop.port()));
  }

  // The status page, the first tab, ends in its success state with the
  // address the lookup service saw.
  Marionette browser;
  ASSERT_TRUE(browser.connect(marionettePort, 60s));
  ASSERT_TRUE(browser.newSession().ok);
  const auto handles = browser.command("WebDriver:GetWindowHandles", json::object());
  ASSERT_TRUE(handles.ok && handles.value.is_array()) << handles.error;
  std::string badge;
  for (const auto& h : handles.value) {
    ASSERT_TRUE(browser.command("WebDriver:SwitchToWindow", {{"handle", h}}).ok);
    const auto url = browser.command("WebDriver:GetCurrentURL", json::object());
    if (!url.ok || url.value.get<std::string>().find("/social/status?id=") == std::string::npos) continue;
    ASSERT_TRUE(testkit::eventually([&] {
      const auto r = browser.script("return document.getElementById('badge').className;");
      badge = r.ok && r.value.is_string() ? r.value.get<std::string>() : "";
      return badge == "badge ok" || badge == "badge bad";
    }, 40s));
    const auto shown = browser.script(
        "return [document.getElementById('badge').textContent, document.getElementById('ip').textContent,"
        " document.getElementById('geo').textContent];");
    ASSERT_TRUE(shown.ok) << shown.error;
    EXPECT_EQ(shown.value, json::array({"✅ 已通过代理", "127.0.0.1", "演示 · 回环"}));
  }
  EXPECT_EQ(badge, "badge ok");
  const auto probes = lookup.hitsFor("/json/");
  ASSERT_FALSE(probes.empty());
  for (const auto& h : probes) EXPECT_EQ(h.peer.exe, demo.exitExe);

  // Closing ends Firefox and the child agent (and with it its tunnel).
  closeEnvironment();
  EXPECT_TRUE(testkit::eventually([&] { return processesUnder(tmp.path / "firefox").empty(); }, 30s));
  EXPECT_TRUE(testkit::eventually([&] { return !platform::tcpAccepts("127.0.0.1:" + std::to_string(agentPort), 200ms); }, 15s));
  EXPECT_FALSE(platform::tcpAccepts("127.0.0.1:" + std::to_string(socksPort), 300ms));
  // Only the main agent is left of everything started from the test's folder.
  std::vector<platform::ProcessInfo> left;
  EXPECT_TRUE(testkit::eventually([&] {
    left = processesUnder(tmp.path);
    return left.size() == 2;  // the main agent and the exit
  }, 15s));
  for (const auto& p : left) {
    EXPECT_TRUE(p.pid == agent->pid() || p.pid == demo.exitProc->pid()) << p.pid << " " << p.exePath;
  }
}

TEST_F(AccountE2E, StatusPageInChromiumShowsTheExitOrTheFailure) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  openEnvironment();
  if (HasFatalFailure()) return;
  const std::string ok = chromium("--dump-dom");
  EXPECT_THAT(ok, HasSubstr(R"(<div id="badge" class="badge ok">✅ 已通过代理</div>)"));
  EXPECT_THAT(ok, HasSubstr(R"(<div id="ip" class="ip">127.0.0.1</div>)"));
  EXPECT_THAT(ok, HasSubstr(R"(<div id="geo" class="geo">演示 · 回环</div>)"));
  EXPECT_THAT(ok, HasSubstr("演示账号"));
  screenshot("status-page-ok.png");

  // Closed, the environment has no exit to report: three attempts, then the
  // failure state.
  closeEnvironment();
  const std::string bad = chromium("--dump-dom");
  EXPECT_THAT(bad, HasSubstr(R"(<div id="badge" class="badge bad">⚠️ 暂时没查到出口</div>)"));
  EXPECT_THAT(bad, HasSubstr(R"(<div id="ip" class="ip">—</div>)"));
  screenshot("status-page-failure.png");
}

}  // namespace
}  // namespace orv::e2e
