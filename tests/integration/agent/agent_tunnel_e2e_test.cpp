// The tunnel API end to end: the agent process, a fake ERP service, the fake
// tunnel program (a uniquely named copy) and the lookup services behind it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "agent_harness.hpp"
#include "common/json.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"

namespace orv::testing {
namespace {

const std::string kFakeTunnel = testkit::testProgram("orv-test-fake-tunnel");

struct TunnelE2E : ::testing::Test {
  TempDir dir;
  FakeErp erp;
  std::unique_ptr<FakeLookup> lookup;
  std::string tunnelProgram;
  std::string socks;
  std::unique_ptr<AgentProcess> agent;

  void SetUp() override {
    lookup = std::make_unique<FakeLookup>(dir.str());
    tunnelProgram = uniqueCopyOf(kFakeTunnel, dir.str(), "hy-");
    socks = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {{"ORV_AGENT_LISTEN", "127.0.0.1:0"},
                                            {"ORV_AGENT_SOCKS", socks},
                                            {"ORV_AGENT_HYSTERIA", tunnelProgram},
                                            {"ORV_AGENT_HYCONF", dir.str("hysteria.yaml")},
                                            {"ORV_AGENT_DATA", dir.str()},
                                            // The tunnel alone: the exit guard's part is exit_pin_test's.
                                            {"ORV_AGENT_EXIT_PIN", "0"}};
    if (!lookup->caFile().empty()) e["CURL_CA_BUNDLE"] = lookup->caFile();
    e["ORV_FAKE_TUNNEL_ROUTES"] = lookup->routes();
    return e;
  }

  void startAgent(std::map<std::string, std::string> extra = {}) {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    agent = std::make_unique<AgentProcess>(dir.str(), e);
    ASSERT_TRUE(agent->waitReady()) << agent->log();
  }

  HttpReply connect(const std::string& order) {
    const std::string body = json::dump(json::Value{{"erp", erp.base()}, {"token", "erp-token-xyz"}, {"order_no", order}});
    return agent->request("POST", "/connect", body);
  }

  json::Value status() {
    const HttpReply r = agent->request("GET", "/status");
    EXPECT_EQ(r.status, 200);
    return json::Value::parse(r.body);
  }

  // The pid of the n-th (from 0) tunnel process the agent reported started.
  int startedPid(size_t n) {
    const std::string text = agent->log();
    size_t pos = 0;
    for (size_t i = 0;; ++i) {
      pos = text.find("hysteria started pid=", pos);
      if (pos == std::string::npos) return -1;
      pos += 21;
      if (i == n) return std::atoi(text.c_str() + pos);
    }
  }
};

bool processGone(int pid) { return pid > 0 && !platform::processRunning(pid); }

TEST_F(TunnelE2E, ConnectStatusEgressDisconnect) {
  startAgent();
  erp.replyParams("hy.example", 8443, "tunnel-auth-secret");
  const HttpReply c = connect("A 1/2");
  ASSERT_EQ(c.status, 200) << c.body << agent->log();
  EXPECT_EQ(c.body, "{\"ok\":true,\"server\":\"hy.example:8443\",\"socks\":\"" + socks + "\"}\n");
  EXPECT_EQ(erp.lastTarget(), "/api/cloud-service/hysteria?order_no=A+1%2F2");

  auto st = status();
  EXPECT_EQ(st["active"], "A 1/2");
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["socks"], socks);

  std::ifstream yaml(platform::pathFromUtf8(dir.str("hysteria.yaml")));
  const std::string text((std::istreambuf_iterator<char>(yaml)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "server: hy.example:8443\nauth: \"tunnel-auth-secret\"\ntls:\n  sni: \"hy.example\"\n"
                  "  insecure: false\nobfs:\n  type: salamander\n  salamander:\n    password: \"ob\"\n"
                  "socks5:\n  listen: " + socks + "\n");
  if (testkit::fileModesKept()) {
    EXPECT_EQ(testkit::fileMode(dir.str("hysteria.yaml")), 0600u);
  }

  // Each lookup service alone, so that every reply parser runs end to end.
  struct Probe {
    std::string service, body, egress;
  };
  const std::vector<Probe> probes = {
      {"ip-api",
       R"({"status":"success","country":"Japan","countryCode":"JP","regionName":"Tokyo","city":"Chiyoda",)"
       R"("query":"198.51.100.1"})",
       R"({"ip":"198.51.100.1","country":"Japan","region":"Tokyo","city":"Chiyoda","label":"Japan · Chiyoda",)"
       R"("countryCode":"JP"})"},
      {"geoip", R"({"ip":"198.51.100.2","country":"Germany","country_code":"DE","region":"Hesse","city":""})",
       R"({"ip":"198.51.100.2","country":"Germany","region":"Hesse","city":"","label":"Germany · Hesse",)"
       R"("countryCode":"DE"})"},
      {"ipinfo", R"({"ip":"198.51.100.3","country":"CH"})",
       R"({"ip":"198.51.100.3","country":"CH","region":"","city":"","label":"CH","countryCode":"CH"})"},
      {"ipify", R"({"ip":"198.51.100.4"})",
       R"({"ip":"198.51.100.4","country":"","region":"","city":"","label":"","countryCode":""})"},
  };
  // The HTTPS services only where they can be served; ip-api everywhere.
  for (const auto& p : probes) {
    if (p.service != "ip-api" && !FakeLookup::servesHttps()) continue;
    for (const char* s : {"ip-api", "geoip", "ipinfo", "ipify"}) lookup->answer(s, "<html>busy</html>");
    lookup->answer(p.service, p.body);
    const HttpReply e = agent->request("GET", "/egress");
    EXPECT_EQ(e.status, 200) << p.service << ": " << e.body;
    EXPECT_EQ(e.body, "{\"egress\":" + p.egress + ",\"ok\":true}\n") << p.service;
  }

  // No usable answer: the last failure's message (with every service served).
  if (FakeLookup::servesHttps()) {
    for (const char* s : {"ip-api", "geoip", "ipinfo", "ipify"}) lookup->answer(s, "{}");
    lookup->answer("ip-api", R"({"status":"fail","message":"private range"})");
    const HttpReply none = agent->request("GET", "/egress");
    EXPECT_EQ(none.status, 502);
    EXPECT_EQ(none.body, "{\"error\":\"private range\",\"ok\":false}\n");
  }

  const int pid = startedPid(0);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(agent->request("POST", "/disconnect").status, 200);
  EXPECT_TRUE(processGone(pid));
  st = status();
  EXPECT_EQ(st["active"], "");
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(agent->request("GET", "/egress").status, 503);

  // Secrets never reach the log.
  const std::string log = agent->log();
  EXPECT_EQ(log.find("erp-token-xyz"), std::string::npos);
  EXPECT_EQ(log.find("tunnel-auth-secret"), std::string::npos);
  EXPECT_NE(log.find("connect success order_no=\"A 1/2\" socks=" + socks), std::string::npos) << log;
}

TEST_F(TunnelE2E, FailuresKeepOrStopTheTunnelAsTheyShould) {
  startAgent();
  erp.replyParams("hy.example", 443, "a");
  ASSERT_EQ(connect("A").status, 200) << agent->log();

  struct Case {
    int erpStatus;
    std::string erpBody;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {500, "down for maintenance", 502, "hysteria params HTTP 500: down for maintenance"},
      {200, R"({"data":{"hysteria":null,"status":"pending"}})", 502, "hysteria params not ready (status=pending)"},
      {200, "garbage", 502, "parse hysteria params response: "},
      {200, R"({"data":{"hysteria":{"host":"h\nsocks5:","port":1,"auth":"a"}}})", 502,
       "hysteria params not ready (status=)"},
  };
  for (const auto& c : cases) {
    erp.reply(c.erpStatus, c.erpBody);
    const HttpReply r = connect("B");
    EXPECT_EQ(r.status, c.status) << c.erpBody;
    EXPECT_NE(r.body.find("\"error\":\"" + c.error), std::string::npos) << r.body;
    auto st = status();
    EXPECT_EQ(st["active"], "A");
    EXPECT_EQ(st["running"], true);
  }
  // An unreachable ERP service.
  const std::string body = R"({"erp":"http://127.0.0.1:1","token":"t","order_no":"B"})";
  const HttpReply unreachable = agent->request("POST", "/connect", body);
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_NE(unreachable.body.find("hysteria params request: "), std::string::npos) << unreachable.body;
  EXPECT_EQ(status()["running"], true);

  // A tunnel program that exits at once: the wait runs out and the previous
  // order stays recorded, with nothing running.
  const int first = startedPid(0);
  erp.replyParams("exits.invalid", 443, "a");
  const HttpReply failed = connect("B");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"hysteria: hysteria did not open socks listener " + socks +
                             " within 5s\",\"ok\":false}\n");
  EXPECT_TRUE(processGone(first));
  auto st = status();
  EXPECT_EQ(st["active"], "A");
  EXPECT_EQ(st["running"], false);
}

// A tunnel program that dies on its own is reported at once and started
// again with the same file; a /disconnect afterwards is final. The same in
// a main instance and in the child instance of an account environment.
TEST_F(TunnelE2E, KilledTunnelIsReportedAndServesAgain) {
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> instances = {
      {"main", {}}, {"child", {{"ORV_AGENT_CHILD", "1"}}}};
  for (const auto& [instance, extraEnv] : instances) {
    SCOPED_TRACE(instance);
    agent.reset();
    startAgent(extraEnv);
    erp.replyParams("hy.example", 443, "a");
    ASSERT_EQ(connect("A").status, 200) << agent->log();
    const int first = startedPid(0);
    ASSERT_GT(first, 0);
    EXPECT_TRUE(status()["lastExit"].is_null());
    ASSERT_FALSE(platform::killProcessId(first));

    ASSERT_TRUE(testkit::eventually([&] { return !status()["lastExit"].is_null(); })) << agent->log();
    const std::string cause = status()["lastExit"]["cause"].get<std::string>();
    EXPECT_EQ(cause.rfind(platform::forcedEndDescription() == "signal: killed" ? "signal 9" : "exit code ", 0), 0u)
        << cause;
    EXPECT_TRUE(testkit::eventually([&] {
      return agent->log().find(fmt::format("hysteria pid={} ended without being stopped: {}", first, cause)) !=
             std::string::npos;
    })) << agent->log();

    // Back after the first pause, for the same order and at the same address.
    ASSERT_TRUE(testkit::eventually([&] { return startedPid(1) > 0; })) << agent->log();
    auto st = status();
    EXPECT_EQ(st["running"], true);
    EXPECT_EQ(st["active"], "A");
    EXPECT_EQ(st["restarts"], 1);
    EXPECT_EQ(st["restarting"], false);
    EXPECT_EQ(st["gaveUp"], false);
    EXPECT_TRUE(platform::tcpAccepts(socks, std::chrono::milliseconds(300)));
    lookup->answer("ip-api", R"({"status":"success","country":"Japan","query":"198.51.100.9"})");
    const HttpReply e = agent->request("GET", "/egress");
    EXPECT_EQ(e.status, 200) << e.body;

    const int second = startedPid(1);
    EXPECT_EQ(agent->request("POST", "/disconnect").status, 200);
    EXPECT_TRUE(processGone(second));
    st = status();
    EXPECT_EQ(st["running"], false);
    EXPECT_EQ(st["restarting"], false);
  }
}

TEST_F(TunnelE2E, MissingTunnelProgram) {
  tunnelProgram = dir.str("no-such-hysteria");
  startAgent();
  erp.replyParams("hy.example", 443, "a");
  const HttpReply r = connect("A");
  EXPECT_EQ(r.status, 500);
  // The path as a JSON text holds it (Windows paths have backslashes).
  std::string inJson;
  for (const char c : tunnelProgram) inJson += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(r.body.find("\"error\":\"hysteria: fork/exec " + inJson), std::string::npos) << r.body;
  EXPECT_EQ(status()["running"], false);
  EXPECT_EQ(status()["active"], "");
}

TEST_F(TunnelE2E, SlowConnectDelaysNoOtherRequest) {
  startAgent();
  erp.replyParams("hy.example", 443, "a");
  erp.reply(200, R"({"data":{"hysteria":{"host":"hy.example","port":443,"auth":"a"}}})", std::chrono::milliseconds(1500));
  std::atomic<bool> firstDone{false};
  auto first = std::async(std::launch::async, [&] {
    auto r = connect("A");
    firstDone = true;
    return r;
  });
  ASSERT_TRUE(agent->waitForLog("connect order_no=\"A\""));
  // While /connect waits for the ERP service, these answer.
  EXPECT_EQ(agent->request("GET", "/connect").status, 405);
  EXPECT_EQ(status()["running"], false);
  EXPECT_EQ(agent->request("GET", "/egress").status, 503);
  EXPECT_FALSE(firstDone.load()) << "the ERP delay should still be running";
  EXPECT_EQ(first.get().status, 200);
}

TEST_F(TunnelE2E, ConnectOutlivesItsCaller) {
  startAgent();
  erp.reply(200, R"({"data":{"hysteria":{"host":"hy.example","port":443,"auth":"a"}}})", std::chrono::milliseconds(800));
  {
    // The caller gives up long before the ERP service answers.
    httplib::Client cli("127.0.0.1", agent->port());
    cli.set_read_timeout(0, 200000);
    const std::string body = json::dump(json::Value{{"erp", erp.base()}, {"token", "t"}, {"order_no", "A"}});
    EXPECT_FALSE(cli.Post("/connect", body, "application/json"));
  }
  ASSERT_TRUE(agent->waitForLog("connect success order_no=\"A\""));
  EXPECT_FALSE(agent->process().tryWait().has_value()) << agent->log();
  EXPECT_EQ(status()["active"], "A");
}

TEST_F(TunnelE2E, TwoConnectsRunOneAfterTheOther) {
  startAgent();
  erp.reply(200, R"({"data":{"hysteria":{"host":"hy.example","port":443,"auth":"a"}}})", std::chrono::milliseconds(700));
  auto a = std::async(std::launch::async, [&] { return connect("A"); });
  auto b = std::async(std::launch::async, [&] { return connect("B"); });
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
  EXPECT_EQ(erp.requests(), 2);
  EXPECT_EQ(erp.maxInFlight(), 1);
  // The second restart stopped the first tunnel.
  const int firstPid = startedPid(0);
  EXPECT_NE(agent->log().find("stopping hysteria pid=" + std::to_string(firstPid)), std::string::npos);
  EXPECT_TRUE(processGone(firstPid));
  EXPECT_EQ(status()["running"], true);
}

// An ERP service that does not answer holds /connect for its whole time
// limit. Behind the running one at most four wait; the others are refused
// at once with a JSON 503, and the rest of the API keeps answering.
TEST_F(TunnelE2E, ConnectsPilingUpBehindAStuckErpServiceAreRefused) {
  startAgent();
  const std::string params = R"({"data":{"hysteria":{"host":"hy.example","port":443,"auth":"a"}}})";
  erp.reply(200, params, std::chrono::milliseconds(6000));
  constexpr int kConnects = 12;
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kConnects; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] { return connect("O" + std::to_string(i)); }));
  }
  // Those past the waiting bound come back while the ERP service still
  // holds the first.
  const std::string busy = "{\"error\":\"another connect is in progress\",\"ok\":false}\n";
  int refused = 0;
  std::vector<bool> done(replies.size(), false);
  EXPECT_TRUE(testkit::eventually(
      [&] {
        for (size_t i = 0; i < replies.size(); ++i) {
          if (done[i] || replies[i].wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) continue;
          done[i] = true;
          const HttpReply r = replies[i].get();
          EXPECT_EQ(r.status, 503) << r.body;
          EXPECT_EQ(r.body, busy);
          ++refused;
        }
        return refused >= kConnects - 5;
      },
      std::chrono::seconds(20)))
      << agent->log();
  // Only the first reached the ERP service.
  EXPECT_TRUE(testkit::eventually([&] { return erp.requests() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(agent->request("GET", "/status").status, 200);
  EXPECT_EQ(agent->request("GET", "/connect").status, 405);
  // The ERP service answers the waiting ones at once; they run in turn.
  erp.reply(500, "down");
  int ran = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    if (done[i]) continue;
    const HttpReply r = replies[i].get();
    EXPECT_TRUE(r.status == 200 || r.status == 502) << r.status << " " << r.body;
    ++ran;
  }
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(refused, kConnects - 5);
  EXPECT_EQ(erp.requests(), 5);
  EXPECT_TRUE(agent->waitForLog("refused: too many waiting"));
}

// The ERP reply is bounded after decompression: a few KiB of gzip that
// unpack to 64 MiB never reach the memory whole, and the connect fails
// without touching the running tunnel.
TEST_F(TunnelE2E, OversizedErpReplyIsRefused) {
  startAgent();
  struct Case {
    std::string name;
    std::string body;
    bool gzip;
    int status;
    std::string error;
  };
  const std::string params = R"("data":{"hysteria":{"host":"hy.example","port":443,"auth":"a"}}})";
  const std::string tooLarge = "hysteria params response: document larger than 1048576 bytes";
  const std::vector<Case> cases = {
      {"64 MiB gzip", R"({"pad":")" + std::string(64 << 20, 'x') + R"(",)" + params, true, 502, tooLarge},
      {"2 MiB plain", R"({"pad":")" + std::string(2 << 20, 'x') + R"(",)" + params, false, 502, tooLarge},
      {"64 MiB of blanks after the value", "{" + params + std::string(64 << 20, ' '), true, 502, tooLarge},
      {"just under the bound", R"({"pad":")" + std::string((1 << 20) - 200, 'x') + R"(",)" + params, true, 200, ""},
  };
  for (const auto& c : cases) {
    if (c.gzip) {
      erp.replyGzipped(200, c.body);
    } else {
      erp.reply(200, c.body);
    }
    const HttpReply r = connect("B");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\",\"ok\":false}\n") << c.name;
    }
  }
}

TEST_F(TunnelE2E, StaticConfigurationIgnoresTheBody) {
  const std::string conf = dir.str("static.yaml");
  std::ofstream(platform::pathFromUtf8(conf)) << "server: static.example:443\nsocks5:\n  listen: " << socks << "\n";
  startAgent({{"ORV_AGENT_STATIC_HYCONF", conf}});
  const HttpReply r = agent->request("POST", "/connect", "");
  EXPECT_EQ(r.status, 200) << agent->log();
  EXPECT_EQ(r.body, "{\"mode\":\"static\",\"ok\":true,\"socks\":\"" + socks + "\"}\n");
  EXPECT_EQ(status()["active"], "static");
  EXPECT_EQ(erp.requests(), 0);
  EXPECT_TRUE(agent->waitForLog("starting hysteria: " + tunnelProgram + " -c " + conf));
}

// A stray copy of the tunnel program, as a crashed agent would leave it.
platform::ProcessGuard startStray(const std::string& program, const std::string& dir) {
  const std::string conf = dir + "/stray.yaml";
  std::ofstream(platform::pathFromUtf8(conf)) << "server: never-listens.invalid:1\n";
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {"client", "-c", conf};
  spec.err = platform::Stdio::null;
  auto p = platform::Process::start(spec);
  if (!p) return {};
  return platform::ProcessGuard(std::move(p).value());
}

// Strays are ended when a main instance starts and again before each
// start of its own tunnel.
TEST_F(TunnelE2E, MainInstanceEndsStrayTunnelsByImageName) {
  auto beforeStart = startStray(tunnelProgram, dir.str());
  ASSERT_TRUE(beforeStart.has());
  startAgent();
  auto ended = beforeStart->waitFor(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value()) << agent->log();
  EXPECT_EQ(ended->describe(), platform::forcedEndDescription());

  auto beforeConnect = startStray(tunnelProgram, dir.str());
  ASSERT_TRUE(beforeConnect.has());
  erp.replyParams("hy.example", 443, "a");
  ASSERT_EQ(connect("A").status, 200) << agent->log();
  ended = beforeConnect->waitFor(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->describe(), platform::forcedEndDescription());
}

TEST_F(TunnelE2E, ChildInstanceLeavesOtherTunnelsAlone) {
  auto stray = startStray(tunnelProgram, dir.str());
  ASSERT_TRUE(stray.has());
  startAgent({{"ORV_AGENT_CHILD", "1"}});
  erp.replyParams("hy.example", 443, "a");
  ASSERT_EQ(connect("A").status, 200) << agent->log();
  EXPECT_FALSE(stray->tryWait().has_value());
}

// SIGTERM, and SIGHUP as when the agent's terminal closes.
TEST_F(TunnelE2E, TerminationStopsTheTunnel) {
  if (platform::Process::kPoliteEndNeedsWindow) {
    GTEST_SKIP() << "the agent, a console program without a window, gets the end of its session only as events "
                    "of its own console, which a test cannot send it here";
  }
  using End = Error (platform::Process::*)();
  for (const End end : {&platform::Process::terminate, &platform::Process::hangUp}) {
    startAgent();
    erp.replyParams("hy.example", 443, "a");
    ASSERT_EQ(connect("A").status, 200) << agent->log();
    const int pid = startedPid(0);
    ASSERT_FALSE((agent->process().*end)());
    const auto st = agent->waitExit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->success()) << st->describe();
    EXPECT_TRUE(processGone(pid));
    EXPECT_NE(agent->log().find("received terminated, stopping hysteria and exiting"), std::string::npos)
        << agent->log();
    EXPECT_NE(agent->log().find("stopping hysteria pid=" + std::to_string(pid)), std::string::npos);
    agent.reset();
  }
}

// An agent ended by force runs none of its own clean-up: the system ends
// its tunnel with it, so the SOCKS5 port is free and the next agent's
// /status tells the truth.
TEST_F(TunnelE2E, TunnelEndsWithAForcedEndOfItsAgent) {
  // Should the tie fail, this test's tunnel copies still end with the test.
  struct EndCopies {
    std::string image;
    ~EndCopies() { (void)platform::killByImageName(image); }
  } endCopies{platform::fileName(tunnelProgram)};
  startAgent();
  erp.replyParams("hy.example", 443, "a");
  ASSERT_EQ(connect("A").status, 200) << agent->log();
  const int pid = startedPid(0);
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(agent->process().kill());
  ASSERT_TRUE(agent->waitExit().has_value());
  EXPECT_TRUE(testkit::eventually([&] { return processGone(pid); }, std::chrono::seconds(5)));
  // The leader of a threaded program shows as ended while its other threads
  // may still be closing its sockets: the port frees a moment later.
  EXPECT_TRUE(testkit::eventually([&] { return !platform::tcpAccepts(socks, std::chrono::milliseconds(300)); },
                                  std::chrono::seconds(5)));

  agent.reset();
  startAgent();
  auto st = status();
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["active"], "");
  ASSERT_EQ(connect("B").status, 200) << agent->log();
  EXPECT_EQ(status()["running"], true);
}

}  // namespace
}  // namespace orv::testing
