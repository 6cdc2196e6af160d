// The exit pin end to end: the agent process, its tunnel (a uniquely named
// copy of the fake tunnel program) and the lookup services behind it, which
// the test makes answer with another address to move the exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_harness.hpp"
#include "common/json.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/fs.hpp"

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

// ip-api names the country "Japan", ipinfo "JP": one exit, whichever
// service answers. A record an earlier agent kept without a country code
// compares by address and gets the code from the next look that confirms it.
TEST_F(ExitPin, OneCountryNamedOtherwiseByAnotherServiceIsTheSameExit) {
  if (!FakeLookup::servesHttps()) GTEST_SKIP() << "ipinfo is an HTTPS service, not served here";
  const auto onlyIpinfo = [&](const std::string& body) {
    for (const char* s : {"ip-api", "geoip", "ipify"}) lookup->answer(s, "<html>busy</html>");
    lookup->answer("ipinfo", body);
  };
  const auto verdictOfLook = [&] {
    const HttpReply check = agent->request("POST", "/exit/check");
    return json::Value::parse(check.body)["state"]["exit"]["verdict"].get<std::string>();
  };
  testkit::writeAll(platform::pathFromUtf8(dir.str("exit-pins.json")),
                    R"({"orders":{"ORD-9":{"ip":"198.51.100.1","country":"Japan","region":"Tokyo",)"
                    R"("city":"Chiyoda","label":"Japan \u00b7 Chiyoda"}}})");
  onlyIpinfo(R"({"ip":"198.51.100.1","city":"Tokyo","region":"Tokyo","country":"JP","timezone":"Asia/Tokyo"})");
  startAgent({{"ORV_AGENT_EXIT_CHECK_INTERVAL", "1h"}});
  ASSERT_EQ(connect().status, 200) << agent->log();
  EXPECT_EQ(verdictOfLook(), "confirmed") << agent->log();
  EXPECT_EQ(status()["running"], true);
  EXPECT_THAT(recordFile(), HasSubstr(R"("countryCode": "JP")"));
  EXPECT_THAT(recordFile(), HasSubstr(R"("country": "Japan")"));

  // ip-api with the name and the same code: still the same exit.
  exitAnswers(R"({"status":"success","country":"Japan","countryCode":"JP","regionName":"Tokyo","city":"Chiyoda",)"
              R"("query":"198.51.100.1"})");
  EXPECT_EQ(verdictOfLook(), "confirmed") << agent->log();
  onlyIpinfo(R"({"ip":"198.51.100.1","country":"jp"})");
  EXPECT_EQ(verdictOfLook(), "confirmed") << agent->log();
  EXPECT_EQ(status()["running"], true);
  EXPECT_THAT(agent->log(), Not(HasSubstr("exit changed")));

  // The same address in another country is a move.
  onlyIpinfo(R"({"ip":"198.51.100.1","country":"KR"})");
  EXPECT_EQ(verdictOfLook(), "moved") << agent->log();
  EXPECT_TRUE(testkit::eventually([&] { return !tunnelAccepts(); }));
  const json::Value st = status();
  EXPECT_EQ(st["exit"]["changed"]["countryCode"], "KR") << st.dump();
  EXPECT_EQ(st["exit"]["recorded"]["countryCode"], "JP") << st.dump();
}

// A service that answers an address with a line break in it: the look fails,
// and the agent's log gets no line of the service's making.
TEST_F(ExitPin, AnAddressWithALineBreakIsAFailedLookAndForgesNoLogLine) {
  startAgent({{"ORV_AGENT_EXIT_CHECK_INTERVAL", "1h"}});
  ASSERT_EQ(connect().status, 200) << agent->log();
  // The others answer without an address, so ip-api's failure is the look's.
  for (const char* s : {"geoip", "ipinfo", "ipify"}) lookup->answer(s, "{}");
  lookup->answer("ip-api",
                 R"({"status":"success","country":"Japan","countryCode":"JP","query":"198.51.100.1\nforged line"})");
  const HttpReply check = agent->request("POST", "/exit/check");
  const json::Value state = json::Value::parse(check.body)["state"];
  EXPECT_EQ(state["exit"]["verdict"], "failed") << check.body;
  EXPECT_EQ(status()["running"], true);
  const HttpReply egress = agent->request("GET", "/egress");
  EXPECT_EQ(egress.status, 502) << egress.body;

  ASSERT_TRUE(agent->waitForLog("egress probe failed")) << agent->log();
  const std::string log = agent->log();
  size_t holding = 0;
  for (size_t at = 0; at < log.size();) {
    const size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    EXPECT_FALSE(line.rfind("forged", 0) == 0) << log;
    if (line.find("forged line") != std::string::npos) {
      ++holding;
      EXPECT_THAT(line, HasSubstr(R"("198.51.100.1\nforged line")"));
    }
    at = end + 1;
  }
  EXPECT_EQ(holding, 2u) << log;  // the exit check's line and /egress's
}

// A web server that counts the requests it answers: one stands behind each
// exit, so the counts say which exit a request left by.
struct CountingSite {
  httplib::Server srv;
  int port = 0;
  std::atomic<int> hits{0};
  std::thread thread;
  CountingSite() {
    srv.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("ok", "text/plain");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
  }
  ~CountingSite() {
    srv.stop();
    thread.join();
  }
};

// One request to 127.0.0.1:`port` through the SOCKS5 listener at `socks`; false when it got no answer.
bool requestThroughSocks(const std::string& socks, int port) {
  namespace asio = boost::asio;
  try {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    const auto colon = socks.rfind(':');
    s.connect({asio::ip::make_address(socks.substr(0, colon)),
               static_cast<unsigned short>(std::stoi(socks.substr(colon + 1)))});
    const unsigned char hello[] = {5, 1, 0};
    asio::write(s, asio::buffer(hello));
    unsigned char reply[10];
    asio::read(s, asio::buffer(reply, 2));
    const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                                 static_cast<unsigned char>(port & 0xff)};
    asio::write(s, asio::buffer(req));
    asio::read(s, asio::buffer(reply, 10));
    if (reply[1] != 0) return false;
    const std::string get = "GET / HTTP/1.0\r\nHost: site\r\n\r\n";
    asio::write(s, asio::buffer(get));
    boost::system::error_code ec;
    std::string got;
    char buf[512];
    for (size_t n; (n = s.read_some(asio::buffer(buf), ec)) > 0 || !ec;) got.append(buf, n);
    return got.find(" 200 ") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

// The order moves to another exit: a client that sends requests through the
// browser's port all along has none of them reach the new exit until the
// user accepts it.
TEST_F(ExitPin, NoRequestLeavesByAMovedExitBeforeItIsAccepted) {
  CountingSite siteA, siteB;
  FakeLookup lookupB(dir.str());
  lookupB.answer("ip-api", kGermany);
  for (const char* s : {"geoip", "ipinfo", "ipify"}) lookupB.answer(s, "<html>busy</html>");
  // Tunnels to hy-b.example reach lookup B and site B; all others A.
  std::string routes = lookup->routes() + ",9000=127.0.0.1:" + std::to_string(siteA.port);
  std::stringstream b(lookupB.routes());
  for (std::string item; std::getline(b, item, ',');) routes += ",hy-b.example/" + item;
  routes += ",hy-b.example/9000=127.0.0.1:" + std::to_string(siteB.port);
  startAgent({{"ORV_FAKE_TUNNEL_ROUTES", routes}, {"ORV_AGENT_EXIT_CHECK_INTERVAL", "1h"}});
  erp.replyParams("hy-a.example", 8443, "auth");
  ASSERT_EQ(connect().status, 200) << agent->log();
  ASSERT_EQ(ipOf(status()["exit"], "recorded"), "198.51.100.1");

  std::atomic<bool> hammering{true};
  std::atomic<int> tries{0}, answered{0};
  std::thread client([&] {
    while (hammering) {
      if (requestThroughSocks(socks, 9000)) ++answered;
      ++tries;
    }
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Join() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } join{hammering, client};
  ASSERT_TRUE(testkit::eventually([&] { return siteA.hits > 0; })) << agent->log();

  // The ERP service moves the order; lookup B is slow, so a tunnel serving
  // the browser's port before the look would carry plenty meanwhile.
  lookupB.answer("ip-api", kGermany, std::chrono::milliseconds(800));
  erp.replyParams("hy-b.example", 8443, "auth");
  const HttpReply moved = connect();
  ASSERT_EQ(moved.status, 200) << moved.body << agent->log();
  EXPECT_EQ(ipOf(json::Value::parse(moved.body)["exit"], "changed"), "203.0.113.9") << moved.body;
  const int triesAtVerdict = tries;
  ASSERT_TRUE(testkit::eventually([&] { return tries > triesAtVerdict + 20; })) << agent->log();
  EXPECT_EQ(siteB.hits.load(), 0) << agent->log();
  EXPECT_FALSE(tunnelAccepts());

  ASSERT_EQ(agent->request("POST", "/exit/accept").status, 200) << agent->log();
  EXPECT_TRUE(testkit::eventually([&] { return siteB.hits > 0; })) << agent->log();
}

// A new tunnel whose exit no look can find is held: the browser's port
// stays closed while the looks go on, and opens once one succeeds.
TEST_F(ExitPin, ANewTunnelIsHeldUntilALookSucceeds) {
  for (const char* s : {"ip-api", "geoip", "ipinfo", "ipify"}) lookup->answer(s, "<html>busy</html>");
  startAgent();
  const HttpReply c = connect();
  ASSERT_EQ(c.status, 200) << c.body << agent->log();
  EXPECT_EQ(json::Value::parse(c.body)["exit"]["hold"], "checking") << c.body;
  EXPECT_FALSE(tunnelAccepts());
  EXPECT_EQ(status()["running"], true);  // the program, on its private port
  EXPECT_THAT(agent->request("GET", "/").body, HasSubstr("正在检查新出口"));
  ASSERT_TRUE(agent->waitForLog("holding the new tunnel, looking again")) << agent->log();
  EXPECT_FALSE(tunnelAccepts());

  exitAnswers(kJapan);
  ASSERT_TRUE(testkit::eventually([&] { return tunnelAccepts(); }, std::chrono::seconds(30))) << agent->log();
  const json::Value st = status();
  EXPECT_EQ(ipOf(st["exit"], "recorded"), "198.51.100.1");
  EXPECT_EQ(st["exit"]["hold"], "");
}

// The tunnel of the recorded server is the one whose exit was confirmed: a
// look that fails on it lets it serve at once, as before.
TEST_F(ExitPin, AFailedLookOnTheRecordedServersTunnelLetsItServe) {
  startAgent({{"ORV_AGENT_EXIT_CHECK_INTERVAL", "1h"}});
  ASSERT_EQ(connect().status, 200) << agent->log();
  ASSERT_EQ(ipOf(status()["exit"], "recorded"), "198.51.100.1");
  EXPECT_THAT(recordFile(), HasSubstr("\"server\": \"hy.example:8443\""));
  ASSERT_EQ(agent->request("POST", "/disconnect").status, 200);
  for (const char* s : {"ip-api", "geoip", "ipinfo", "ipify"}) lookup->answer(s, "<html>busy</html>");
  const HttpReply c = connect();
  ASSERT_EQ(c.status, 200) << c.body << agent->log();
  EXPECT_FALSE(json::Value::parse(c.body).contains("exit")) << c.body;
  EXPECT_TRUE(tunnelAccepts());
  const json::Value st = status();
  EXPECT_EQ(st["exit"]["hold"], "");
  EXPECT_NE(st["exit"]["error"], "");
  EXPECT_THAT(agent->log(), HasSubstr("exit check order_no=\"ORD-9\" failed, tunnel kept running"));

  // Another server for the order: the same failed look holds it.
  erp.replyParams("hy-other.example", 8443, "auth");
  const HttpReply moved = connect();
  ASSERT_EQ(moved.status, 200) << moved.body << agent->log();
  EXPECT_EQ(json::Value::parse(moved.body)["exit"]["hold"], "checking") << moved.body;
  EXPECT_FALSE(tunnelAccepts());
}

// When the looks run out the exit stays closed until the user accepts it
// unchecked from the start page.
TEST_F(ExitPin, AnExitNoLookCouldCheckOpensOnlyWhenAccepted) {
  for (const char* s : {"ip-api", "geoip", "ipinfo", "ipify"}) lookup->answer(s, "<html>busy</html>");
  startAgent();
  ASSERT_EQ(connect().status, 200) << agent->log();
  ASSERT_TRUE(testkit::eventually([&] { return status()["exit"]["hold"] == "unchecked"; }, std::chrono::seconds(60)))
      << agent->log();
  EXPECT_EQ(status()["running"], false);
  EXPECT_FALSE(tunnelAccepts());
  const std::string page = agent->request("GET", "/").body;
  EXPECT_THAT(page, HasSubstr("接受未确认的出口"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("var TOKEN = \"([0-9a-f]{64})\";"))) << page;
  const std::string own = "http://127.0.0.1:" + std::to_string(agent->port());
  EXPECT_EQ(agent->request("POST", "/exit/accept", {}, {{"Origin", "https://evil.example"}}).status, 403);
  const HttpReply accepted = agent->request("POST", "/exit/accept", {}, {{"Origin", own}, {"X-Orv-Page", m[1].str()}});
  ASSERT_EQ(accepted.status, 200) << accepted.body << agent->log();
  EXPECT_TRUE(tunnelAccepts());
  EXPECT_EQ(status()["running"], true);
  EXPECT_THAT(agent->log(), HasSubstr("unchecked exit accepted order_no=\"ORD-9\""));
}

struct Damage {
  std::string name;
  std::function<void(const std::filesystem::path&)> make;
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

struct DamagedRecords : ExitPin, ::testing::WithParamInterface<Damage> {};

// Damaged records are kept aside and pinning starts afresh: the next look
// records, and a later move is caught.
TEST_P(DamagedRecords, AreSetAsideAndPinningStartsAfresh) {
  const std::filesystem::path file = platform::pathFromUtf8(dir.str("exit-pins.json"));
  GetParam().make(file);
  startAgent();
  ASSERT_EQ(connect().status, 200) << agent->log();
  EXPECT_THAT(agent->log(), HasSubstr("exit records damaged ("));
  EXPECT_THAT(agent->log(), HasSubstr("starting a fresh record"));
  size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    if (platform::utf8Path(e.path().filename()).rfind("exit-pins.json.damaged-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 1u);
  const json::Value st = status();
  EXPECT_EQ(ipOf(st["exit"], "recorded"), "198.51.100.1") << agent->log();
  EXPECT_THAT(st["exit"]["setAside"].get<std::string>(), HasSubstr("exit-pins.json.damaged-"));
  EXPECT_THAT(agent->request("GET", "/").body, HasSubstr("记录文件已损坏"));
  EXPECT_THAT(recordFile(), HasSubstr("\"ORD-9\""));

  exitAnswers(kGermany);
  ASSERT_TRUE(testkit::eventually([&] { return moved("203.0.113.9"); })) << agent->log();
  EXPECT_EQ(agent->request("POST", "/exit/forget").status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedRecords,
    ::testing::Values(
        Damage{"Garbage", [](const std::filesystem::path& f) { testkit::writeAll(f, "\x01\x02 not json at all"); }},
        Damage{"Truncated",
               [](const std::filesystem::path& f) { testkit::writeAll(f, "{\"orders\": {\"ORD-9\": {\"ip\": \"19"); }},
        Damage{"WrongShape", [](const std::filesystem::path& f) { testkit::writeAll(f, "{\"orders\": [1, 2]}"); }},
        Damage{"Directory", [](const std::filesystem::path& f) { std::filesystem::create_directories(f / "x"); }},
        Damage{"Empty", [](const std::filesystem::path& f) { testkit::writeAll(f, ""); }}),
    [](const ::testing::TestParamInfo<Damage>& i) { return i.param.name; });

// Accepting a moved exit and disconnecting at nearly the same time never
// leaves a tunnel running.
TEST_F(ExitPin, AcceptRacingDisconnectLeavesNothingRunning) {
  startAgent({{"ORV_AGENT_EXIT_CHECK_INTERVAL", "1h"}});
  ASSERT_EQ(connect().status, 200) << agent->log();
  exitAnswers(kGermany);
  std::mt19937 rng(31);
  const auto copies = [&] {
    size_t n = 0;
    for (const auto& p : platform::listProcesses()) {
      if (platform::fileName(p.exePath) == platform::fileName(tunnelProgram)) ++n;
    }
    return n;
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const HttpReply c = connect();
    ASSERT_EQ(c.status, 200) << c.body << agent->log();
    ASSERT_TRUE(testkit::eventually([&] { return moved("203.0.113.9"); })) << agent->log();
    const auto gap = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(rng));
    const bool disconnectFirst = round % 2 == 1;
    HttpReply accepted, disconnected;
    std::thread first([&] {
      if (disconnectFirst) {
        disconnected = agent->request("POST", "/disconnect");
      } else {
        accepted = agent->request("POST", "/exit/accept");
      }
    });
    std::this_thread::sleep_for(gap);
    if (disconnectFirst) {
      accepted = agent->request("POST", "/exit/accept");
    } else {
      disconnected = agent->request("POST", "/disconnect");
    }
    first.join();
    EXPECT_EQ(disconnected.status, 200);
    EXPECT_TRUE(testkit::eventually([&] { return copies() == 0; })) << agent->log();
    EXPECT_FALSE(tunnelAccepts());
    EXPECT_EQ(status()["running"], false) << agent->log();
    // Whichever came first, the next round starts from the exit of A recorded.
    (void)agent->request("POST", "/exit/forget");
    exitAnswers(kJapan);
    ASSERT_EQ(connect().status, 200) << agent->log();
    ASSERT_EQ(ipOf(status()["exit"], "recorded"), "198.51.100.1") << agent->log();
    exitAnswers(kGermany);
  }
}

}  // namespace
}  // namespace orv::testing
