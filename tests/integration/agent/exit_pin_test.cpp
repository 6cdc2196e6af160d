// The exit pin end to end: the agent process, its tunnel (a uniquely named
// copy of the fake tunnel program) and the lookup services behind it, which
// the test makes answer with another address to move the exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "agent_harness.hpp"
#include "common/json.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace orv::testing {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kJapan =
    R"({"status":"success","country":"Japan","regionName":"Tokyo","city":"Chiyoda","query":"198.51.100.1"})";
const std::string kGermany =
    R"({"status":"success","country":"Germany","regionName":"Hesse","city":"Frankfurt","query":"203.0.113.9"})";

struct ExitPin : ::testing::Test {
  TempDir dir;
  FakeErp erp;
  std::unique_ptr<FakeLookup> lookup;
  std::string tunnelProgram, socks;
  std::unique_ptr<AgentProcess> agent;

  void SetUp() override {
    lookup = std::make_unique<FakeLookup>(dir.str());
    tunnelProgram = uniqueCopyOf(testkit::testProgram("orv-test-fake-tunnel"), dir.str(), "hy-pin-");
    socks = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    erp.replyParams("hy.example", 8443, "auth");
    exitAnswers(kJapan);
  }

  // Only ip-api gives a usable answer, so the exit is exactly `ipApi`.
  void exitAnswers(const std::string& ipApi) {
    lookup->answer("ip-api", ipApi);
    for (const char* s : {"geoip", "ipinfo", "ipify"}) lookup->answer(s, "<html>busy</html>");
  }

  void startAgent(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> e = {{"ORV_AGENT_LISTEN", "127.0.0.1:0"},
                                            {"ORV_AGENT_SOCKS", socks},
                                            {"ORV_AGENT_HYSTERIA", tunnelProgram},
                                            {"ORV_AGENT_HYCONF", dir.str("hysteria.yaml")},
                                            {"ORV_AGENT_DATA", dir.str()},
                                            {"ORV_AGENT_EXIT_CHECK_INTERVAL", "200ms"},
                                            {"CURL_CA_BUNDLE", lookup->caFile()},
                                            {"ORV_FAKE_TUNNEL_ROUTES", lookup->routes()}};
    if (lookup->caFile().empty()) e.erase("CURL_CA_BUNDLE");
    for (const auto& [k, v] : extra) e[k] = v;
    agent.reset();
    agent = std::make_unique<AgentProcess>(dir.str(), e);
    ASSERT_TRUE(agent->waitReady()) << agent->log();
  }

  HttpReply connect() {
    return agent->request("POST", "/connect",
                          json::dump(json::Value{{"erp", erp.base()}, {"token", "t"}, {"order_no", "ORD-9"}}));
  }

  json::Value status() { return json::Value::parse(agent->request("GET", "/status").body); }

  bool tunnelAccepts() { return platform::tcpAccepts(socks, std::chrono::milliseconds(500)); }

  // The tunnel has been stopped for a move to `ip`.
  bool moved(const std::string& ip) {
    const json::Value st = status();
    return st["running"] == false && !st["exit"]["changed"].is_null() && st["exit"]["changed"]["ip"] == ip;
  }

  std::string recordFile() { return testkit::readAll(platform::pathFromUtf8(dir.str("exit-pins.json"))); }
};

std::string ipOf(const json::Value& exit, const char* which) {
  const json::Value& e = exit[which];
  return e.is_null() ? std::string("null") : e["ip"].get<std::string>();
}

TEST_F(ExitPin, MovedExitStopsTheTunnelUntilAcceptedAndTheRecordOutlivesTheAgent) {
  startAgent();
  const HttpReply c = connect();
  ASSERT_EQ(c.status, 200) << c.body << agent->log();
  json::Value st = status();
  EXPECT_EQ(st["active"], "ORD-9");
  EXPECT_EQ(ipOf(st["exit"], "recorded"), "198.51.100.1");
  EXPECT_EQ(ipOf(st["exit"], "changed"), "null");
  EXPECT_THAT(recordFile(), HasSubstr("\"ORD-9\""));

  // The exit moves; the periodic look finds it and stops the tunnel.
  exitAnswers(kGermany);
  ASSERT_TRUE(testkit::eventually([&] { return moved("203.0.113.9"); })) << agent->log();
  st = status();
  EXPECT_EQ(st["active"], "ORD-9");
  EXPECT_EQ(ipOf(st["exit"], "recorded"), "198.51.100.1");
  EXPECT_EQ(ipOf(st["exit"], "changed"), "203.0.113.9") << agent->log();
  EXPECT_TRUE(testkit::eventually([&] { return !tunnelAccepts(); }));
  EXPECT_EQ(agent->request("GET", "/egress").status, 503);
  EXPECT_THAT(agent->log(), HasSubstr("exit changed order_no=\"ORD-9\": recorded 198.51.100.1 (Japan), now "
                                      "203.0.113.9 (Germany); stopping hysteria"));
  const HttpReply page = agent->request("GET", "/");
  EXPECT_THAT(page.body, HasSubstr("198.51.100.1"));
  EXPECT_THAT(page.body, HasSubstr("203.0.113.9"));
  EXPECT_THAT(page.body, HasSubstr("接受新出口并恢复代理"));

  // A /connect of the same order brings the tunnel up only to stop it again.
  const HttpReply again = connect();
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(ipOf(json::Value::parse(again.body)["exit"], "changed"), "203.0.113.9") << again.body;
  EXPECT_EQ(status()["running"], false);

  // Accepted by a local program: the new exit is the record, the tunnel runs.
  const HttpReply accepted = agent->request("POST", "/exit/accept");
  ASSERT_EQ(accepted.status, 200) << accepted.body << agent->log();
  st = status();
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(ipOf(st["exit"], "recorded"), "203.0.113.9");
  EXPECT_EQ(ipOf(st["exit"], "changed"), "null");
  EXPECT_TRUE(tunnelAccepts());
  EXPECT_EQ(agent->request("POST", "/exit/accept").status, 409);

  // A new agent on the same data folder keeps the accepted exit.
  agent->stop();
  startAgent();
  ASSERT_EQ(connect().status, 200);
  EXPECT_EQ(ipOf(status()["exit"], "recorded"), "203.0.113.9");
  exitAnswers(kJapan);
  ASSERT_TRUE(testkit::eventually([&] { return moved("198.51.100.1"); })) << agent->log();

  // Forgotten: the record is gone, and the next tunnel records afresh.
  ASSERT_EQ(agent->request("POST", "/exit/forget").status, 200);
  EXPECT_EQ(ipOf(status()["exit"], "recorded"), "null");
  EXPECT_THAT(recordFile(), Not(HasSubstr("ORD-9")));
  ASSERT_EQ(connect().status, 200);
  st = status();
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(ipOf(st["exit"], "recorded"), "198.51.100.1");
}

// A tunnel program that died and was started again by its watch is looked at
// once it is back, not only at the end of the interval.
TEST_F(ExitPin, ATunnelStartedAgainByItsWatchIsLookedAtOnceBack) {
  startAgent({{"ORV_AGENT_EXIT_CHECK_INTERVAL", "1h"}});
  ASSERT_EQ(connect().status, 200) << agent->log();
  ASSERT_EQ(ipOf(status()["exit"], "recorded"), "198.51.100.1");
  const std::string log = agent->log();
  // The program serving the browser's port, started after the one that served the first look.
  const size_t at = log.rfind("hysteria started pid=");
  ASSERT_NE(at, std::string::npos) << log;
  const int first = std::atoi(log.c_str() + at + 21);
  ASSERT_GT(first, 0);

  exitAnswers(kGermany);
  ASSERT_FALSE(platform::killProcessId(first));
  ASSERT_TRUE(testkit::eventually([&] { return moved("203.0.113.9"); })) << agent->log();
  EXPECT_THAT(agent->log(), HasSubstr("ended without being stopped"));
  EXPECT_TRUE(testkit::eventually([&] { return !tunnelAccepts(); }));
}

TEST_F(ExitPin, AFailedLookIsReportedAndTheTunnelKeepsRunning) {
  startAgent();
  ASSERT_EQ(connect().status, 200) << agent->log();
  for (const char* s : {"ip-api", "geoip", "ipinfo", "ipify"}) lookup->answer(s, "<html>busy</html>");
  ASSERT_TRUE(agent->waitForLog("exit check order_no=\"ORD-9\" failed, tunnel kept running")) << agent->log();
  const HttpReply check = agent->request("POST", "/exit/check");
  EXPECT_EQ(check.status, 200) << check.body;
  const json::Value state = json::Value::parse(check.body)["state"];
  EXPECT_EQ(state["tunnel"], "up");
  EXPECT_NE(state["exit"]["error"], "");
  EXPECT_EQ(ipOf(state["exit"], "recorded"), "198.51.100.1");
  EXPECT_EQ(status()["running"], true);
  EXPECT_TRUE(tunnelAccepts());
}

TEST_F(ExitPin, PinningOffLetsTheExitMove) {
  startAgent({{"ORV_AGENT_EXIT_PIN", "0"}});
  ASSERT_EQ(connect().status, 200) << agent->log();
  exitAnswers(kGermany);
  const HttpReply check = agent->request("POST", "/exit/check");
  EXPECT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(status()["running"], true);
  EXPECT_EQ(ipOf(status()["exit"], "recorded"), "null");
  EXPECT_EQ(recordFile(), "");
}

// Who may accept a moved exit: local programs and the extension as for every
// route, the agent's own page with its token, never another site's page.
TEST_F(ExitPin, OnlyTheAgentsOwnPageWithItsTokenAcceptsFromABrowser) {
  startAgent();
  ASSERT_EQ(connect().status, 200) << agent->log();
  exitAnswers(kGermany);
  ASSERT_TRUE(testkit::eventually([&] { return moved("203.0.113.9"); })) << agent->log();

  const std::string page = agent->request("GET", "/").body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("var TOKEN = \"([0-9a-f]{64})\";"))) << page;
  const std::string token = m[1];
  const std::string own = "http://127.0.0.1:" + std::to_string(agent->port());

  struct Case {
    std::string name;
    httplib::Headers headers;
  };
  const std::vector<Case> refused = {
      {"another site", {{"Origin", "https://evil.example"}}},
      {"another site with the token", {{"Origin", "https://evil.example"}, {"X-Orv-Page", token}}},
      {"a sandboxed frame", {{"Origin", "null"}, {"X-Orv-Page", token}}},
      {"own origin without the token", {{"Origin", own}}},
      {"own origin with another token", {{"Origin", own}, {"X-Orv-Page", std::string(64, '0')}}},
      {"another port of loopback", {{"Origin", "http://127.0.0.1:1"}, {"X-Orv-Page", token}}},
  };
  for (const auto& c : refused) {
    const HttpReply r = agent->request("POST", "/exit/accept", {}, c.headers);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << c.name;
  }
  EXPECT_EQ(status()["running"], false);
  EXPECT_EQ(ipOf(status()["exit"], "recorded"), "198.51.100.1");

  // The page's own button.
  const HttpReply mine = agent->request("POST", "/exit/accept", {}, {{"Origin", own}, {"X-Orv-Page", token}});
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(status()["running"], true);
  EXPECT_EQ(ipOf(status()["exit"], "recorded"), "203.0.113.9");

  const HttpReply framed = agent->request("GET", "/start");
  EXPECT_EQ(framed.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(framed.header("Content-Security-Policy"), "frame-ancestors 'none'");
}

}  // namespace
}  // namespace orv::testing
