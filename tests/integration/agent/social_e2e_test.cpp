// Account environments end to end: the agent program as a process in a
// program folder of its own (bin/orv-agent with the fake tunnel as
// bin/hysteria, profile/ template, browser/firefox as the fake browser),
// real child agents, the fake ERP and the lookup services behind the fake
// tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "agent_harness.hpp"
#include "browser_record.hpp"
#include "common/json.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace orv::testing {
namespace {
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using testkit::eventually;
using testkit::readAll;

bool listening(int port) {
  return platform::tcpAccepts("127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(300));
}

struct SocialE2E : ::testing::Test {
  TempDir dir;
  FakeErp erp;
  std::unique_ptr<FakeLookup> lookup;
  fs::path app, data, records;
  int apiPort = 0;
  std::string logFile;
  platform::ProcessGuard agent;
  const std::string token = "main-agent-token";

  void SetUp() override {
    lookup = std::make_unique<FakeLookup>(dir.str());
    app = platform::pathFromUtf8(dir.str()) / "app";
    data = platform::pathFromUtf8(dir.str()) / "data";
    records = platform::pathFromUtf8(dir.str()) / "records";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "profile");
    fs::create_directories(app / "browser");
    fs::create_directories(records);
    // Child agents run the same program file and find their tunnel program
    // next to it, so the program folder holds real copies.
    fs::copy_file(agentProgram(), app / "bin" / "orv-agent");
    fs::copy_file(testkit::testProgram("orv-test-fake-tunnel"), app / "bin" / "hysteria");
    std::ofstream(app / "profile" / "user.js") << "user_pref(\"template\", 1);\n";
    fs::create_symlink(testkit::testProgram("orv-test-fake-browser"), app / "browser" / "firefox");
    lookup->answer("ip-api",
                   R"({"status":"success","country":"美国","regionName":"加州","city":"洛杉矶","query":"198.51.100.7"})");
    for (const char* s : {"geoip", "ipinfo", "ipify"}) lookup->answer(s, "{}");
  }

  void TearDown() override {
    // As the launcher ends the agent: /disconnect, then a polite end, then
    // a forced one after the grace.
    if (agent.has() && !agent->tryWait()) (void)call("POST", "/disconnect");
    agent.reset();
    // Whatever an environment left running: child agents and their tunnels
    // run from this test's own folder, browsers recorded their pid.
    for (const auto& p : platform::listProcesses()) {
      if (p.exePath.rfind(dir.str() + "/", 0) == 0) (void)platform::killProcessId(p.pid);
    }
    for (const auto& rec : readBrowserRecords(records)) (void)platform::killProcessId(rec["pid"].get<int>());
  }

  // Starts the main agent; its own tunnel program is a uniquely named copy so
  // that its image-name clean-up reaches nothing but this test's copies.
  void startAgent(const std::string& socks) {
    apiPort = freeLoopbackPort();
    logFile = dir.str("agent.log");
    std::vector<std::string> env;
    for (const auto& e : platform::environment()) {
      if (e.rfind("ORV_", 0) != 0 && e.rfind("CURL_CA_BUNDLE=", 0) != 0) env.push_back(e);
    }
    env.push_back("ORV_AGENT_LISTEN=127.0.0.1:" + std::to_string(apiPort));
    env.push_back("ORV_AGENT_SOCKS=" + socks);
    env.push_back("ORV_AGENT_DATA=" + platform::utf8Path(data));
    env.push_back("ORV_AGENT_HYSTERIA=" + uniqueCopyOf(testkit::testProgram("orv-test-fake-tunnel"),
                                                      dir.str(), "hy-main-"));
    env.push_back("ORV_AGENT_HYCONF=" + dir.str("main-hysteria.yaml"));
    env.push_back("ORV_AGENT_AUTH=" + token);
    env.push_back("CURL_CA_BUNDLE=" + lookup->caFile());
    env.push_back("ORV_FAKE_TUNNEL_ROUTES=" + lookup->routes());
    env.push_back("ORV_FAKE_BROWSER_RECORD_DIR=" + platform::utf8Path(records));
    auto p = testkit::startLogged(platform::utf8Path(app / "bin" / "orv-agent"), {}, env, logFile);
    ASSERT_TRUE(p.ok()) << p.error().message();
    agent = std::move(p).value();
    ASSERT_TRUE(eventually([&] { return readAll(logFile).find("orv-agent on http://") != std::string::npos; }))
        << readAll(logFile);
  }

  HttpReply call(const std::string& method, const std::string& path, const std::string& body = {},
                 int port = 0) {
    httplib::Client cli("127.0.0.1", port == 0 ? apiPort : port);
    cli.set_read_timeout(90, 0);
    httplib::Headers headers;
    if (port == 0) headers.emplace("X-Orv-Auth", token);
    httplib::Result r = method == "GET"    ? cli.Get(path.c_str(), headers)
                        : method == "POST" ? cli.Post(path.c_str(), headers, body, "application/json")
                                           : cli.Delete(path.c_str(), headers);
    HttpReply out;
    if (r) {
      out.status = r->status;
      out.body = r->body;
    }
    return out;
  }

  std::string openBody() const {
    return json::dump(json::Value{{"erp", erp.base()}, {"token", "erp-bearer-tok"}});
  }

  // Stores one account whose ports were free a moment ago (the fixed pair
  // range is shared with every other test on this machine).
  std::string storeAccount(const std::string& order, int socks, int agentPort) {
    fs::create_directories(data);
    std::ofstream(data / "social-accounts.json")
        << R"({"version": 1, "accounts": [{"id": "acc_20250131_0a1b2c3d", "displayName": "小号", "cloudOrderNo": ")"
        << order << R"(", "socksPort": )" << socks << R"(, "agentPort": )" << agentPort << "}]}";
    return "acc_20250131_0a1b2c3d";
  }

  struct Opened {
    std::string id;
    int socks = 0, agentPort = 0;
    HttpReply reply;
  };
  // Starts the main agent and opens one account through a child agent of
  // its own (order "ORD 7").
  Opened openWithChildTunnel() {
    startAgent("127.0.0.1:" + std::to_string(freeLoopbackPort()));
    erp.replyParams("hy.example", 8443, "tunnel-auth-secret");
    Opened o;
    o.socks = freeLoopbackPort();
    o.agentPort = freeLoopbackPort();
    o.id = storeAccount("ORD 7", o.socks, o.agentPort);
    o.reply = call("POST", "/social/accounts/" + o.id + "/open", openBody());
    return o;
  }


  bool running(const std::string& id) {
    auto list = json::parseFirst(call("GET", "/social/accounts").body);
    if (!list) return false;
    for (const auto& a : (*list)["accounts"]) {
      if (a["id"] == id) return a["running"].get<bool>();
    }
    return false;
  }
};

TEST_F(SocialE2E, ChildTunnelCarriesTheEnvironmentAndIsTornDownOnClose) {
  const Opened o = openWithChildTunnel();
  const std::string& id = o.id;
  const int socks = o.socks, agentPort = o.agentPort;
  const HttpReply& open = o.reply;
  ASSERT_EQ(open.status, 200) << open.body << readAll(logFile);
  EXPECT_EQ(open.body, "{\"agentPort\":" + std::to_string(agentPort) + ",\"ok\":true,\"socksPort\":" +
                           std::to_string(socks) + "}\n");
  EXPECT_EQ(erp.lastTarget(), "/api/cloud-service/hysteria?order_no=ORD+7");
  EXPECT_EQ(erp.lastHeader("Authorization"), "Bearer erp-bearer-tok");
  // The child looked at its exit on a private port before the account's port opened.
  EXPECT_TRUE(std::regex_search(readAll(logFile), std::regex("starting hysteria on 127\\.0\\.0\\.1:[0-9]+ to check the "
                                                             "exit first: .* -c .*hysteria\\.yaml\\.check")))
      << readAll(logFile);

  // The child serves the tunnel API only, without the main instance's token.
  const HttpReply st = call("GET", "/status", {}, agentPort);
  ASSERT_EQ(st.status, 200);
  const json::Value childStatus = json::Value::parse(st.body);
  EXPECT_EQ(childStatus["active"], "ORD 7");
  EXPECT_EQ(childStatus["ok"], true);
  EXPECT_EQ(childStatus["running"], true);
  EXPECT_EQ(childStatus["socks"], "127.0.0.1:" + std::to_string(socks));
  EXPECT_EQ(childStatus["restarts"], 0);
  EXPECT_EQ(childStatus["lastExit"], nullptr);
  EXPECT_EQ(call("GET", "/social/accounts", {}, agentPort).status, 404);
  EXPECT_THAT(readAll(data / "social" / id / "hysteria.yaml"), HasSubstr("listen: 127.0.0.1:" + std::to_string(socks)));
  EXPECT_TRUE(listening(socks));

  ASSERT_TRUE(eventually([&] { return readBrowserRecords(records).size() == 1; }));
  const json::Value rec = readBrowserRecords(records)[0];
  const auto env = rec["env"].get<std::vector<std::string>>();
  EXPECT_THAT(env, Not(Contains("ORV_AGENT_AUTH=" + token)));
  EXPECT_THAT(env, Contains("TZ=UTC"));
  EXPECT_EQ(rec["args"][3], "http://127.0.0.1:" + std::to_string(apiPort) + "/social/status?id=" + id);

  // The exit as seen through the environment's own SOCKS5 port.
  const HttpReply egress = call("GET", "/social/accounts/" + id + "/egress");
  EXPECT_EQ(egress.status, 200) << egress.body;
  EXPECT_EQ(egress.body,
            "{\"egress\":{\"ip\":\"198.51.100.7\",\"country\":\"美国\",\"region\":\"加州\",\"city\":\"洛杉矶\","
            "\"label\":\"美国 · 洛杉矶\",\"countryCode\":\"\"},\"ok\":true}\n");
  // The page itself carries no token, so the guard refuses it.
  httplib::Client plain("127.0.0.1", apiPort);
  auto page = plain.Get(("/social/status?id=" + id).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);

  EXPECT_EQ(call("POST", "/social/accounts/" + id + "/close").body, "{\"closed\":true,\"ok\":true}\n");
  EXPECT_TRUE(eventually([&] { return !running(id); }));
  EXPECT_TRUE(eventually([&] { return !listening(agentPort) && !listening(socks); }));
  EXPECT_TRUE(eventually([&] { return readAll(logFile).find("social: firefox for " + id + " exited, cleaning up") !=
                                      std::string::npos; }));
  const std::string log = readAll(logFile);
  EXPECT_EQ(log.find("erp-bearer-tok"), std::string::npos);
  EXPECT_EQ(log.find("tunnel-auth-secret"), std::string::npos);
}

std::string ipOf(const json::Value& exit, const char* which) {
  const json::Value& e = exit[which];
  return e.is_null() ? std::string("null") : e["ip"].get<std::string>();
}

// The environment's own tunnel keeps the exit first seen for the account, in
// the account's folder: a moved exit stops the child's tunnel until accepted.
TEST_F(SocialE2E, MovedExitStopsTheChildsTunnelUntilAccepted) {
  const Opened o = openWithChildTunnel();
  ASSERT_EQ(o.reply.status, 200) << o.reply.body << readAll(logFile);
  const std::string exitPath = "/social/accounts/" + o.id + "/exit";
  const auto exitState = [&](const std::string& action = {}) {
    const HttpReply r = action.empty() ? call("GET", exitPath) : call("POST", exitPath + "/" + action);
    EXPECT_EQ(r.status, 200) << action << ": " << r.body;
    auto v = json::parseFirst(r.body);
    return v ? (*v)["state"] : json::Value();
  };
  json::Value state = exitState();
  EXPECT_EQ(state["tunnel"], "up");
  EXPECT_EQ(ipOf(state["exit"], "recorded"), "198.51.100.7");
  EXPECT_THAT(readAll(data / "social" / o.id / "exit-pins.json"), HasSubstr("\"ORD 7\""));

  lookup->answer("ip-api", R"({"status":"success","country":"日本","regionName":"东京","city":"千代田","query":"203.0.113.9"})");
  state = exitState("check");
  EXPECT_EQ(state["tunnel"], "down");
  EXPECT_EQ(ipOf(state["exit"], "recorded"), "198.51.100.7");
  EXPECT_EQ(ipOf(state["exit"], "changed"), "203.0.113.9");
  EXPECT_TRUE(eventually([&] { return !listening(o.socks); }));
  EXPECT_TRUE(running(o.id));  // the environment stays open, its traffic stopped
  EXPECT_EQ(call("GET", "/social/accounts/" + o.id + "/egress").status, 502);

  state = exitState("accept");
  EXPECT_EQ(state["tunnel"], "up");
  EXPECT_EQ(ipOf(state["exit"], "recorded"), "203.0.113.9");
  EXPECT_EQ(ipOf(state["exit"], "changed"), "null");
  EXPECT_TRUE(listening(o.socks));

  // A failed look is no change.
  for (const char* s : {"ip-api", "geoip", "ipinfo", "ipify"}) lookup->answer(s, "<html>busy</html>");
  state = exitState("check");
  EXPECT_EQ(state["tunnel"], "up");
  EXPECT_NE(state["exit"]["error"], "");
  EXPECT_TRUE(listening(o.socks));

  state = exitState("forget");
  EXPECT_EQ(ipOf(state["exit"], "recorded"), "null");
  EXPECT_THAT(readAll(data / "social" / o.id / "exit-pins.json"), Not(HasSubstr("ORD 7")));
  EXPECT_THAT(readAll(logFile), HasSubstr("exit changed order_no=\"ORD 7\": recorded 198.51.100.7 (美国), now "
                                          "203.0.113.9 (日本); stopping hysteria"));

  // Refused from another site's page, even with the agent's token.
  httplib::Client cli("127.0.0.1", apiPort);
  auto cross = cli.Post((exitPath + "/accept").c_str(),
                        httplib::Headers{{"X-Orv-Auth", token}, {"Origin", "https://evil.example"}}, "", "text/plain");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
}

TEST_F(SocialE2E, SharingTheMainTunnelAndEndingTheBrowserByHand) {
  const std::string mainSocks = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  startAgent(mainSocks);
  erp.replyParams("hy.example", 8443, "auth");
  const HttpReply c = call("POST", "/connect",
                           json::dump(json::Value{{"erp", erp.base()}, {"token", "t"}, {"order_no", "ORD-1"}}));
  ASSERT_EQ(c.status, 200) << c.body << readAll(logFile);
  const int socks = freeLoopbackPort(), agentPort = freeLoopbackPort();
  const std::string id = storeAccount("ORD-1", socks, agentPort);
  const int erpCalls = erp.requests();

  const HttpReply open = call("POST", "/social/accounts/" + id + "/open", openBody());
  ASSERT_EQ(open.status, 200) << open.body;
  const std::string mainPort = mainSocks.substr(mainSocks.rfind(':') + 1);
  EXPECT_EQ(open.body, "{\"agentPort\":" + std::to_string(agentPort) + ",\"ok\":true,\"socksPort\":" + mainPort + "}\n");
  EXPECT_EQ(erp.requests(), erpCalls);  // no child agent asked for parameters
  EXPECT_FALSE(listening(agentPort));
  EXPECT_THAT(readAll(logFile), HasSubstr("social: " + id + " sharing main tunnel (order=ORD-1 socks=" + mainPort + ")"));
  EXPECT_EQ(call("GET", "/social/accounts/" + id + "/egress").status, 200);

  ASSERT_TRUE(eventually([&] { return readBrowserRecords(records).size() == 1; }));
  ASSERT_FALSE(platform::killProcessId(readBrowserRecords(records)[0]["pid"].get<int>()));
  EXPECT_TRUE(eventually([&] { return !running(id); }));
  const HttpReply st = call("GET", "/status");
  EXPECT_THAT(st.body, HasSubstr("\"running\":true"));
  EXPECT_TRUE(listening(std::stoi(mainPort)));
}

// Asked to end, the agent ends its account environments first: the browser,
// the child agent and the child's tunnel are gone when it has exited, and
// nothing runs from its program folder.
TEST_F(SocialE2E, AnEndRequestEndsTheEnvironmentsBeforeTheAgent) {
  if (platform::Process::kPoliteEndNeedsWindow) {
    GTEST_SKIP() << "the agent gets interrupts and terminations only as events of its own console here";
  }
  using End = Error (platform::Process::*)();
  for (const auto& [end, name] : std::vector<std::pair<End, std::string>>{{&platform::Process::terminate, "terminated"},
                                                                          {&platform::Process::interrupt, "interrupt"}}) {
    SCOPED_TRACE(name);
    // Each round's browser is its only record; one an earlier round left
    // running (a failure) is ended before its record goes.
    for (const auto& rec : readBrowserRecords(records)) (void)platform::killProcessId(rec["pid"].get<int>());
    fs::remove_all(records);
    fs::create_directories(records);
    const Opened o = openWithChildTunnel();
    ASSERT_EQ(o.reply.status, 200) << o.reply.body << readAll(logFile);
    const int socks = o.socks, agentPort = o.agentPort;
    ASSERT_TRUE(eventually([&] { return readBrowserRecords(records).size() == 1; }));
    const int browserPid = readBrowserRecords(records)[0]["pid"].get<int>();
    ASSERT_TRUE(listening(agentPort));
    ASSERT_TRUE(listening(socks));

    ASSERT_FALSE(((*agent).*end)());
    const auto st = agent->waitFor(std::chrono::seconds(60));
    ASSERT_TRUE(st.has_value()) << readAll(logFile);
    EXPECT_TRUE(st->success()) << st->describe();
    agent.reset();
    // Ended before the agent, not after it: nothing is waited for here.
    EXPECT_FALSE(platform::processRunning(browserPid));
    EXPECT_FALSE(listening(agentPort));
    EXPECT_FALSE(listening(socks));
    for (const auto& p : platform::listProcesses()) {
      EXPECT_NE(p.exePath.rfind(dir.str() + "/", 0), 0u) << p.exePath << " pid " << p.pid;
    }
    const std::string log = readAll(logFile);
    EXPECT_THAT(log, HasSubstr("received " + name + ", stopping hysteria and exiting"));
    EXPECT_THAT(log, HasSubstr("social: ended 1 account environments"));
    fs::remove(logFile);
  }
}

TEST_F(SocialE2E, ChildConnectFailureStopsTheChild) {
  startAgent("127.0.0.1:" + std::to_string(freeLoopbackPort()));
  erp.reply(500, "upstream down");
  const int socks = freeLoopbackPort(), agentPort = freeLoopbackPort();
  const std::string id = storeAccount("ORD-2", socks, agentPort);
  const HttpReply open = call("POST", "/social/accounts/" + id + "/open", openBody());
  EXPECT_EQ(open.status, 500);
  auto body = json::parseFirst(open.body);
  ASSERT_TRUE(body.ok()) << open.body;
  EXPECT_THAT((*body)["error"].get<std::string>(), ::testing::StartsWith("建立出口隧道失败: "));
  EXPECT_FALSE(listening(agentPort));
  EXPECT_FALSE(running(id));
  EXPECT_TRUE(readBrowserRecords(records).empty());
}

}  // namespace
}  // namespace orv::testing
