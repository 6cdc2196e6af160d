// The program folder as a user runs it, with the system's Firefox on a
// private X server and the demo services on loopback: the stand-in ERP
// service, orv-proxy as the exit, and the demo tunnel program as bin/hysteria.
// The launcher starts the agent and Firefox; the test connects as the
// account extension would and then drives the real browser (Marionette) to
// load pages from a web server that names the process each request came
// from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "dns_responder.hpp"
#include "e2e_kit.hpp"
#include "launcher/firefox_watch.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"
#include "platform/program_procs.hpp"
#include "test_display.hpp"

namespace orv::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgentAddr = "127.0.0.1:1081";

long long msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Loads a local page in `browser` that gathers WebRTC candidates, with a
// STUN server at 127.0.0.1:`stunPort`: every candidate and the local
// description, one string.
std::string gatherWebRtc(Marionette& browser, const fs::path& page, int stunPort, const char* label) {
  testkit::writeAll(page, "<!doctype html><title>webrtc</title>");
  const auto opened = browser.navigate("file://" + platform::utf8Path(page));
  EXPECT_TRUE(opened.ok) << opened.error;
  const auto gathered = browser.asyncScript(R"js(
    const done = arguments[arguments.length - 1];
    const out = { candidates: [], sdp: "", error: "" };
    let finished = false;
    let pc = null;
    const finish = () => {
      if (finished) return;
      finished = true;
      if (pc) { out.sdp = pc.localDescription ? pc.localDescription.sdp : ""; pc.close(); }
      done(out);
    };
    try {
      pc = new RTCPeerConnection({ iceServers: [{ urls: "stun:127.0.0.1:" + arguments[0] }] });
      pc.createDataChannel("probe");
      pc.onicecandidate = (e) => {
        if (!e.candidate) { finish(); return; }
        if (e.candidate.candidate) out.candidates.push(e.candidate.candidate);
      };
      pc.createOffer().then((o) => pc.setLocalDescription(o)).catch((e) => { out.error = String(e); finish(); });
      setTimeout(finish, 10000);
    } catch (e) {
      out.error = String(e);
      finish();
    }
  )js", json::array({stunPort}));
  EXPECT_TRUE(gathered.ok) << gathered.error;
  std::printf("WebRTC gathering (%s): %s\n", label, gathered.value.dump().c_str());
  EXPECT_EQ(gathered.value.value("error", "?"), "");
  EXPECT_THAT(gathered.value.value("sdp", ""), HasSubstr("m=application"));
  std::string all = gathered.value.value("sdp", "");
  if (gathered.value.contains("candidates")) {
    for (const auto& c : gathered.value["candidates"]) all += "\n" + c.get<std::string>();
  }
  return all;
}

class BundleE2E : public BundleFixture {
 protected:
  fs::path dataHome = tmp.path / "data";
  std::unique_ptr<testkit::TestDisplay> x;
  PageServer web;
  platform::ProcessGuard launcher;
  std::string tunnelName;
  Marionette browser;
  Clock::time_point launcherStarted;

  // The host name of the test's web server in page addresses.
  std::string pageHost = "127.0.0.1";

  void SetUp() override {
    BundleFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(web.ok());
    ASSERT_NO_FATAL_FAILURE(startServices());
    // The agent ends stray tunnel programs by image name: a name of this
    // run's own keeps other tests' tunnels out of reach.
    tunnelName = "hysteria-e2e" + testkit::randomHex(4);
    fs::copy_file(bundle / "bin" / "hysteria", bundle / "bin" / tunnelName);

    x = std::make_unique<testkit::TestDisplay>();
    ASSERT_TRUE(x->ok()) << "the private display did not start";
  }

  // The program folder and the demo services.
  virtual void startServices() {
    // Test-only preferences after the shipped ones and the remote control's:
    // loopback pages sent through the proxy like any other (the test's
    // sites are on loopback), and loopback addresses allowed as WebRTC
    // candidates so that a host candidate would show up here if the shipped
    // settings let one out. The demo exit and the stand-in ERP service, as
    // scripts/run.sh starts them.
    ASSERT_NO_FATAL_FAILURE(startStage("user_pref(\"network.proxy.allow_hijacking_localhost\", true);\n"
                                       "user_pref(\"media.peerconnection.ice.loopback\", true);\n",
                                       "orv-proxy"));
  }

  std::vector<std::string> launcherEnv() const {
    std::vector<std::string> env = {
        "PATH=" + platform::getEnv("PATH"),
        "HOME=" + platform::utf8Path(tmp.path / "home"),
        "XDG_DATA_HOME=" + platform::utf8Path(dataHome),
        "DISPLAY=" + x->display(),
        "ORV_BIN_MANIFEST_URL=" + demo.erpBase + "/desktop/win/bin-latest.json",
        "ORV_ACCOUNT_EXTENSION_LATEST_URL=" + demo.erpBase + "/api/browser-extension/latest",
        "ORV_AGENT_HYSTERIA=" + platform::utf8Path(bundle / "bin" / tunnelName),
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (platform::hasEnv(keep)) env.push_back(std::string(keep) + "=" + platform::getEnv(keep));
    }
    const auto ff = firefoxEnvironment();
    env.insert(env.end(), ff.begin(), ff.end());
    return env;
  }

  std::vector<std::string> launcherLines() const {
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::vector<std::string> out;
    std::istringstream in(testkit::readAll(dataHome / "Orvane" / "launcher.log"));
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_match(line, m, stamp)) out.push_back(m[1]);
    }
    return out;
  }
  bool logged(const std::string& prefix) const {
    for (const auto& l : launcherLines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Firefox's first start on a new profile takes far longer than the
  // launcher gives its window; a user's profile has been started before, so
  // this one is too: once on the profile folder the launcher will use,
  // with the template's preferences, until its window shows.
  void warmProfile() {
    const fs::path profile = dataHome / "Orvane" / "profile";
    fs::create_directories(profile);
    fs::copy_file(bundle / "profile" / "user.js", profile / "user.js", fs::copy_options::overwrite_existing);
    auto started = testkit::startLogged(platform::utf8Path(firefox), {"-no-remote", "-profile", platform::utf8Path(profile), "about:blank"},
                                        launcherEnv(), platform::utf8Path(tmp.path / "warm.log"), kGrace);
    ASSERT_TRUE(started.ok()) << started.error().message();
    platform::ProcessGuard warm = std::move(started).value();
    Marionette m;
    ASSERT_TRUE(m.connect(marionettePort, 120s)) << testkit::readAll(tmp.path / "warm.log");
    ASSERT_TRUE(m.newSession().ok);
    (void)m.quit();
    ASSERT_TRUE(warm->waitFor(60s).has_value());
    ASSERT_TRUE(testkit::eventually([&] { return processesUnder(tmp.path / "firefox").empty(); }, 30s));
  }

  // The launcher up to a focused Firefox window, the agent connected to the
  // demo order, and the remote control session open.
  void startBundle() {
    warmProfile();
    if (HasFatalFailure()) return;
    launcherStarted = Clock::now();
    auto started = testkit::startLogged(platform::utf8Path(bundle / "orv-launcher"), {}, launcherEnv(),
                                        platform::utf8Path(tmp.path / "launcher.out"), kGrace);
    ASSERT_TRUE(started.ok()) << started.error().message();
    launcher = std::move(started).value();
    ASSERT_TRUE(testkit::eventually([&] { return logged("firefox session detected") || logged("firefox session never"); },
                                    90s))
        << testkit::readAll(dataHome / "Orvane" / "launcher.log");
    ASSERT_TRUE(logged("firefox session detected")) << testkit::readAll(dataHome / "Orvane" / "launcher.log")
                                                    << testkit::readAll(tmp.path / "launcher.out");
    ASSERT_TRUE(testkit::eventually(
        [&] { return logged("firefox window focused hwnd=") || logged("firefox window was not"); }, 30s));
    const long long toWindow = msSince(launcherStarted);
    // The launcher itself focused the window: nothing here focuses it.
    ASSERT_TRUE(logged("firefox window focused hwnd=")) << testkit::readAll(dataHome / "Orvane" / "launcher.log");
    unsigned long focused = 0;
    for (const auto& l : launcherLines()) {
      if (l.rfind("firefox window focused hwnd=", 0) == 0) focused = std::stoul(l.substr(l.find('=') + 1));
    }
    ASSERT_NE(focused, 0u);
    // The focused window is Firefox's own (Firefox may hand the focus on to
    // a window inside it).
    EXPECT_TRUE(testkit::eventually([&] { return x->isWithin(x->focusedWindow(), focused); }, 10s));
    auto ids = platform::browserSessionProcessIDs(platform::utf8Path(firefox), platform::utf8Path(dataHome / "Orvane" / "profile"));
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(ids->count(static_cast<int>(x->windowPid(focused))), 1u);
    ASSERT_TRUE(testkit::eventually([] { return platform::tcpAccepts(kAgentAddr, 300ms); }, 30s));
    std::printf("launcher start to focused Firefox window: %lld ms\n", toWindow);

    // What the account extension does once the user has signed in.
    const json reply = postJson(kAgentAddr, "/connect", {{"erp", demo.erpBase}, {"token", token}, {"order_no", "DEMO-0001"}});
    ASSERT_TRUE(reply.is_object() && reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(reply.value("socks", ""), "127.0.0.1:1080");
    EXPECT_EQ(reply.value("server", ""), demo.exitAddr);
    // Where no lookup service answers, the new tunnel's exit cannot be
    // checked and its port stays closed: the user lets it through.
    if (reply.contains("exit") && reply["exit"].is_object() && !reply["exit"].value("hold", "").empty()) {
      const json accepted = postJson(kAgentAddr, "/exit/accept");
      ASSERT_TRUE(accepted.is_object() && accepted.value("ok", false)) << accepted.dump();
    }

    ASSERT_TRUE(browser.connect(marionettePort, 60s));
    const auto session = browser.newSession();
    ASSERT_TRUE(session.ok) << session.error;
    showBlankPage();
  }

  // Leaves the tab's page for a blank one. The agent's start page (what the
  // launcher opens) reloads itself when the agent's state changes, and such
  // a reload can win over a navigation begun at the same time; so this goes
  // on until the blank page is the one shown, and its timers are gone.
  void showBlankPage() {
    EXPECT_TRUE(testkit::eventually([&] {
      if (!browser.navigate("about:blank").ok) return false;
      const auto href = browser.script("return document.location.href;");
      return href.ok && href.value == "about:blank";
    }, 30s));
  }

  std::string pageUrl(const std::string& path) const {
    return "http://" + pageHost + ":" + std::to_string(web.port()) + path;
  }

  // With the tunnel stopped: no proxy takes a request, and a page in
  // Firefox fails rather than being fetched around it.
  void expectNothingLeaves(const std::string& path) {
    EXPECT_FALSE(platform::tcpAccepts("127.0.0.1:1080", 300ms));
    const auto nav = browser.navigate(pageUrl(path));
    EXPECT_FALSE(nav.ok);
    EXPECT_THAT(nav.error, HasSubstr("proxyConnectFailure"));
    EXPECT_TRUE(web.hitsFor(path).empty()) << "the page " << path << " was fetched without the tunnel";
  }

  // Loads a page and expects it to have come through the demo exit.
  void loadThroughExit(const std::string& path) { loadThrough(path, demo.exitExe, demo.exitProc->pid()); }

  // Loads a page and expects it to have come through the exit program
  // `exitExe`, process `exitPid`.
  void loadThrough(const std::string& path, const std::string& exitExe, int exitPid) {
    const auto nav = browser.navigate(pageUrl(path));
    ASSERT_TRUE(nav.ok) << nav.error;
    const auto title = browser.script("return document.title;");
    ASSERT_TRUE(title.ok) << title.error;
    EXPECT_EQ(title.value, "e2e " + path);
    const auto hits = web.hitsFor(path);
    ASSERT_FALSE(hits.empty());
    for (const auto& h : hits) {
      EXPECT_EQ(h.peer.exe, exitExe) << "request for " << h.path << " came from pid " << h.peer.pid;
      EXPECT_EQ(h.peer.pid, exitPid);
    }
  }
};

TEST_F(BundleE2E, PagesLeaveThroughTheDemoExitAndEndingFirefoxStopsEverything) {
  startBundle();
  if (HasFatalFailure()) return;
  loadThroughExit("/through-the-exit");
  loadThroughExit("/second-page");
  // Not one request reached the server from anything but the exit.
  for (const auto& h : web.hits()) EXPECT_EQ(h.peer.exe, demo.exitExe) << h.path;
  if (const std::string shots = platform::getEnv("ORV_TEST_SCREENSHOT_DIR"); !shots.empty()) {
    x->screenshot(shots + "/bundle-firefox.png");
  }

  // The user closes Firefox: the launcher sees the session end, stops the
  // agent (which stops its tunnel) and exits.
  const auto closed = Clock::now();
  (void)browser.quit();
  auto status = launcher->waitFor(60s);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end";
  EXPECT_TRUE(status->success()) << status->describe();
  std::printf("Firefox closed to launcher exit: %lld ms\n", msSince(closed));
  const auto lines = launcherLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "firefox session ended");
  EXPECT_FALSE(platform::tcpAccepts(kAgentAddr, 300ms));
  EXPECT_FALSE(platform::tcpAccepts("127.0.0.1:1080", 300ms));
  // Nothing the bundle started is left: no browser, agent or tunnel (the
  // demo exit is this test's own and still runs).
  const auto bundleLeft = [&] {
    auto left = processesUnder(tmp.path);
    std::erase_if(left, [&](const platform::ProcessInfo& p) { return p.pid == demo.exitProc->pid(); });
    return left;
  };
  EXPECT_TRUE(testkit::eventually([&] { return bundleLeft().empty(); }, 10s));
  for (const auto& p : bundleLeft()) ADD_FAILURE() << "left running: " << p.pid << " " << p.exePath;
}

// With the tunnel stopped nothing goes around it: a page fails instead of
// being fetched directly, and WebRTC reveals no local address.
TEST_F(BundleE2E, WithTheTunnelStoppedNothingLeaks) {
  // An address besides loopback for WebRTC to find: where loopback is the
  // only interface, Firefox gathers no candidate at all, whatever its
  // settings, and the check below could not fail.
  ScratchInterface nic(tmp.path);
  ASSERT_TRUE(nic.ok()) << nic.error();
  // The same Firefox on a profile without the shipped WebRTC settings (and
  // with host addresses shown, not hidden behind mDNS names) does reveal
  // the interface's address: the check below can fail.
  {
    const fs::path profile = tmp.path / "plain-profile";
    const int port = testkit::freeLoopbackPort();
    testkit::writeAll(profile / "user.js", "user_pref(\"marionette.port\", " + std::to_string(port) +
                                               ");\nuser_pref(\"remote.prefs.recommended\", false);\n"
                                               "user_pref(\"media.peerconnection.ice.obfuscate_host_addresses\", false);\n");
    std::vector<std::string> env = firefoxEnvironment();
    env.push_back("MOZ_HEADLESS=1");
    env.push_back("HOME=" + platform::utf8Path(tmp.path / "home"));
    auto started = testkit::startLogged(platform::utf8Path(kSystemFirefoxDir / "firefox-esr"),
                                        {"-no-remote", "-marionette", "-profile", platform::utf8Path(profile), "about:blank"},
                                        platform::withEnvironment(platform::environment(), env),
                                        platform::utf8Path(tmp.path / "plain-firefox.log"), kGrace);
    ASSERT_TRUE(started.ok()) << started.error().message();
    platform::ProcessGuard plain = std::move(started).value();
    Marionette m;
    ASSERT_TRUE(m.connect(port, 120s)) << testkit::readAll(tmp.path / "plain-firefox.log");
    ASSERT_TRUE(m.newSession().ok);
    UdpSink stun;
    const std::string plainGathered = gatherWebRtc(m, tmp.path / "webrtc-plain.html", stun.port(), "Firefox's defaults");
    EXPECT_THAT(plainGathered, HasSubstr(" typ host"));
    EXPECT_THAT(plainGathered, HasSubstr(nic.address()));
    (void)m.quit();
    EXPECT_TRUE(plain->waitFor(60s).has_value());
  }
  startBundle();
  if (HasFatalFailure()) return;
  loadThroughExit("/before-disconnect");

  const json reply = postJson(kAgentAddr, "/disconnect");
  ASSERT_TRUE(reply.is_object() && reply.value("ok", false)) << reply.dump();
  const json status = getJson(kAgentAddr, "/status");
  EXPECT_EQ(status.value("running", true), false) << status.dump();
  expectNothingLeaves("/after-disconnect");

  // A page that gathers WebRTC candidates, with a STUN server of its own
  // on loopback; loaded from a file, since no network page can load now.
  UdpSink stun;
  const std::string shipped = gatherWebRtc(browser, tmp.path / "webrtc.html", stun.port(), "shipped settings");
  EXPECT_THAT(shipped, ::testing::Not(HasSubstr(" typ host")));
  EXPECT_THAT(shipped, ::testing::Not(HasSubstr(" typ srflx")));
  EXPECT_THAT(shipped, ::testing::Not(HasSubstr(nic.address())));
  EXPECT_EQ(stun.received(), 0) << "the browser asked a STUN server for its address";

  EXPECT_TRUE(web.hitsFor("/after-disconnect").empty());
}

// The demo order with its second exit. Names are looked up at a DNS server
// of the test's, by the exits: the lookup service the agent asks for the
// exit's address (ip-api, plain HTTP on port 80) answers with an address of
// the exit each request came through, and the test's web server has a
// name, so that Firefox on the shipped proxy settings alone sends its pages
// through the tunnel while the agent's start page on loopback stays direct.
class BundleE2EMovedExit : public BundleE2E {
 protected:
  static constexpr const char* kFirstExitIp = "203.0.113.10";
  static constexpr const char* kSecondExitIp = "203.0.113.20";

  testsupport::DnsResponder dns;
  PageServer lookup{80, [this](const httplib::Request&, const PageServer::Hit& hit, httplib::Response& res) {
                      const bool first = hit.peer.exe == demo.exitExe;
                      const bool second = !demo.exit2Exe.empty() && hit.peer.exe == demo.exit2Exe;
                      const json body = first || second ? json{{"status", "success"},
                                                               {"country", second ? "演示二" : "演示一"},
                                                               {"regionName", "本机"},
                                                               {"city", "回环"},
                                                               {"query", second ? kSecondExitIp : kFirstExitIp}}
                                                        : json{{"status", "fail"}, {"message", "not from a demo exit"}};
                      res.set_content(body.dump(), "application/json");
                    }};

  void startServices() override {
    ASSERT_TRUE(lookup.ok()) << "cannot listen on 127.0.0.1:80 (the suite runs as root in its own namespace)";
    dns.set("ip-api.com", {"127.0.0.1"});
    dns.set("pages.e2e.test", {"127.0.0.1"});
    pageHost = "pages.e2e.test";
    ASSERT_NO_FATAL_FAILURE(startStage("", "orv-e2e-exit", {"ORV_E2E_DNS=" + dns.address()}, true));
  }

  // The address of the agent's exit `which` ("recorded", "changed") in
  // `status`, or empty when there is none.
  static std::string exitIp(const json& status, const char* which) {
    if (!status.is_object() || !status.contains("exit") || !status["exit"].is_object()) return "";
    const json e = status["exit"].value(which, json());
    return e.is_object() ? e.value("ip", "") : "";
  }

  // The agent's start page in the bundle's Firefox: the text of the element
  // `id` ("" when there is none). The screen goes to
  // ORV_TEST_SCREENSHOT_DIR/`shot` when that is set. The page is left for a
  // blank one afterwards unless `stay`.
  std::string startPageText(const std::string& id, const std::string& shot, bool stay = false) {
    const auto nav = browser.navigate("http://" + std::string(kAgentAddr) + "/");
    EXPECT_TRUE(nav.ok) << nav.error;
    const auto text = browser.script("const e = document.getElementById(arguments[0]); return e ? e.innerText : '';",
                                     json::array({id}));
    EXPECT_TRUE(text.ok) << text.error;
    if (const std::string shots = platform::getEnv("ORV_TEST_SCREENSHOT_DIR"); !shots.empty()) {
      x->screenshot(shots + "/" + shot);
    }
    if (!stay) showBlankPage();
    return text.ok && text.value.is_string() ? text.value.get<std::string>() : "";
  }
};

// The ERP service moves the order to its second exit. The next connect
// finds the new exit; the agent stops the tunnel, so nothing leaves, by
// either exit or directly, until the user accepts the new exit on the start
// page; then pages leave through the second exit.
TEST_F(BundleE2EMovedExit, AMovedExitStopsTheTrafficUntilTheUserAcceptsIt) {
  startBundle();
  if (HasFatalFailure()) return;
  // The connect looked at the exit: the first one, now the order's record.
  json status = getJson(kAgentAddr, "/status");
  EXPECT_EQ(exitIp(status, "recorded"), kFirstExitIp) << status.dump();
  EXPECT_EQ(exitIp(status, "changed"), "") << status.dump();
  loadThroughExit("/before-the-move");
  EXPECT_EQ(startPageText("ip", "start-page-exit-confirmed.png"), kFirstExitIp);

  // What reached the web server so far came through the first exit (pages
  // and whatever Firefox asked for with them, such as the icon).
  const size_t hitsBeforeTheMove = web.hits().size();
  demo.moveToSecondExit();
  const json reply = postJson(kAgentAddr, "/connect", {{"erp", demo.erpBase}, {"token", token}, {"order_no", "DEMO-0001"}});
  ASSERT_TRUE(reply.is_object() && reply.value("ok", false)) << reply.dump();
  EXPECT_EQ(reply.value("server", ""), demo.exit2Addr);
  status = getJson(kAgentAddr, "/status");
  EXPECT_EQ(exitIp(status, "recorded"), kFirstExitIp) << status.dump();
  EXPECT_EQ(exitIp(status, "changed"), kSecondExitIp) << status.dump();
  EXPECT_EQ(status.value("running", true), false) << status.dump();
  expectNothingLeaves("/while-moved");

  // The start page shows both exits and waits for the user.
  const std::string moved = startPageText("moved", "start-page-exit-moved.png", true);
  EXPECT_THAT(moved, HasSubstr(kFirstExitIp));
  EXPECT_THAT(moved, HasSubstr(kSecondExitIp));

  // The user accepts the new exit there (the page's own POST to /exit/accept).
  const auto clicked = browser.script("document.getElementById('accept').click(); return true;");
  ASSERT_TRUE(clicked.ok) << clicked.error;
  // "running" is set as the tunnel program starts; it serves once its
  // proxy port takes connections.
  ASSERT_TRUE(testkit::eventually([&] {
    status = getJson(kAgentAddr, "/status");
    return status.value("running", false) && exitIp(status, "recorded") == kSecondExitIp &&
           exitIp(status, "changed").empty() && platform::tcpAccepts("127.0.0.1:1080", 300ms);
  }, 60s)) << status.dump();
  // The page reloads itself once the agent has answered and the new exit has
  // been looked at; it then shows the new exit as the confirmed one.
  std::string shown;
  EXPECT_TRUE(testkit::eventually([&] {
    const auto page = browser.script(
        "const ip = document.getElementById('ip');"
        "return document.readyState === 'complete' && !document.getElementById('moved') && ip ? ip.innerText : '';");
    shown = page.ok && page.value.is_string() ? page.value.get<std::string>() : "";
    return shown == kSecondExitIp;
  }, 30s)) << "the start page shows " << shown;
  showBlankPage();
  loadThrough("/after-accepting", demo.exit2Exe, demo.exit2Proc->pid());
  EXPECT_EQ(startPageText("ip", "start-page-new-exit.png"), kSecondExitIp);
  // Every request came through an exit: the first before the move, the second after it.
  const auto hits = web.hits();
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].peer.exe, i < hitsBeforeTheMove ? demo.exitExe : demo.exit2Exe) << hits[i].path;
  }
}

// The README's run command as a new user runs it: an empty home folder and
// no display. Firefox's first start on the new profile restarts it into a
// new process; the command still finds the bundle's browser (by its
// profile), shows its window, takes its screenshot, and with --exit-after
// ends the browser, which ends the launcher and the command.
TEST(RunCommand, FromAFreshHomeShowsTheWindowAndEndsAfterExitAfter) {
  if (!fs::exists(kSystemFirefoxDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
  testkit::TempDir tmp;
  LeftoverGuard leftovers{tmp.path};
  // The command's build folder: this build's programs, not built again.
  const fs::path build = tmp.path / "build";
  fs::create_directories(build / "bin");
  for (const char* p :
       {"orv-launcher", "orv-agent", "orv-proxy", "orv-demo-tunnel", "orv-demo-erp", "orv-demo-lookup", "orv-sign"}) {
    fs::create_symlink(buildDir() / "bin" / p, build / "bin" / p);
  }
  const fs::path home = tmp.path / "home";
  fs::create_directories(home);
  const fs::path profile = build / "demo-data" / "Orvane" / "profile";
  const std::string firefox = platform::utf8Path(kSystemFirefoxDir / "firefox-esr");
  // Whatever Firefox runs on the bundle's profile when the test ends is
  // ended here (it runs the system's program, outside this folder).
  struct ProfileBrowserGuard {
    std::string firefox, profile;
    ~ProfileBrowserGuard() {
      if (auto ids = platform::browserSessionProcessIDs(firefox, profile); ids.ok()) {
        for (int pid : *ids) (void)platform::killProcessId(pid);
      }
    }
  } browserGuard{firefox, platform::utf8Path(profile)};

  std::vector<std::string> env = {"PATH=" + platform::getEnv("PATH"), "HOME=" + platform::utf8Path(home),
                                  "ORV_RUN_BUILD_DIR=" + platform::utf8Path(build)};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (platform::hasEnv(keep)) env.push_back(std::string(keep) + "=" + platform::getEnv(keep));
  }
  const fs::path out = tmp.path / "run.out";
  const auto t0 = Clock::now();
  auto started = testkit::startLogged(
      "/bin/bash", {platform::utf8Path(sourceDir() / "scripts" / "run.sh"), "--prebuilt", "--exit-after", "8"}, env,
      platform::utf8Path(out), kGrace);
  ASSERT_TRUE(started.ok()) << started.error().message();
  platform::ProcessGuard run = std::move(started).value();
  // The command bounds each of its own waits; this only catches one that hangs.
  auto status = run->waitFor(10min);
  ASSERT_TRUE(status.has_value()) << "the command did not end\n" << testkit::readAll(out);
  std::printf("run command from start to its end: %lld ms\n", msSince(t0));
  const std::string said = testkit::readAll(out);
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << said;
  EXPECT_THAT(said, HasSubstr("Firefox window up"));
  EXPECT_THAT(said, ::testing::Not(HasSubstr("no Firefox window appeared")));
  // The agent found the demo exit's address through the exit's own lookup stand-in.
  EXPECT_THAT(said, HasSubstr("exit recorded by the agent: \"recorded\":{\"city\":\"回环\",\"country\":\"演示一\","
                              "\"countryCode\":\"\",\"ip\":\"203.0.113.10\""));
  EXPECT_THAT(said, HasSubstr("ending Firefox after 8s"));
  EXPECT_THAT(said, HasSubstr("launcher ended"));
  const fs::path shot = build / "demo-data" / "firefox-window.png";
  EXPECT_THAT(said, HasSubstr("screenshot of the Firefox window: " + platform::utf8Path(shot)));
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0);
  if (const std::string shots = platform::getEnv("ORV_TEST_SCREENSHOT_DIR"); !shots.empty() && fs::exists(shot)) {
    std::error_code ec;
    fs::copy_file(shot, platform::pathFromUtf8(shots) / "run-command-fresh-home.png", fs::copy_options::overwrite_existing, ec);
  }
  // The launcher followed the session to its end and stopped the agent.
  const std::string log = testkit::readAll(build / "demo-data" / "Orvane" / "launcher.log");
  // (Its focusing has 5 s from the session's start, which a first start on
  // a new profile can outlast on a busy machine; the focus itself is the
  // other tests' business, on a profile started before.)
  EXPECT_THAT(log, HasSubstr("firefox session detected"));
  EXPECT_THAT(log, ::testing::ContainsRegex("firefox window (focused hwnd=|was not brought to foreground)"));
  EXPECT_THAT(log, HasSubstr("firefox session ended"));
  auto left = platform::browserSessionProcessIDs(firefox, platform::utf8Path(profile));
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
  EXPECT_FALSE(platform::tcpAccepts(kAgentAddr, 300ms));
}

}  // namespace
}  // namespace orv::e2e
