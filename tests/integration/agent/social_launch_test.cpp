// Opening and closing environments with real processes: the fake browser,
// a child agent that never listens, the shared main tunnel.
#include <gmock/gmock.h>

#include <atomic>

#include "platform/process.hpp"
#include "social_fixture.hpp"

namespace orv::agent::social::testing {
namespace {
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drives the account open and close routes over HTTP with real helper processes behind them, then
// checks both the reply and what is left behind: browser records, the generated user.js and
// running processes. An account whose order matches the main tunnel's shares that tunnel's SOCKS
// port. One with another order gets a child agent on its own ports, which a sleeper program stands
// in for. Steps that may finish after a reply are polled, while cleanup that must be complete by
// then is checked once.
constexpr const char* kOpenBody = R"({"erp": "http://127.0.0.1:9", "token": "tok"})";

using testkit::freeLoopbackPort;

std::vector<std::string> strings(const json::Value& v) { return v.get<std::vector<std::string>>(); }

// Writes accounts straight into the store file, so that a test picks the ports and ids itself, and
// finds a child agent by its program file.
class SocialLaunchTest : public SocialServerTest {
 protected:
  // Stores one account with the given ports, as an earlier create would have.
  void storeAccount(const std::string& id, int socks, int agentPort, const std::string& order,
                    const std::string& extra = "") {
    // Replaces the whole store, so accounts made earlier in the test are gone. The arguments are
    // pasted in without JSON escaping and must hold no quotes of their own; `extra` follows a
    // number and so has to begin with a comma.
    writeAll(storePath(m->store().file), R"({"version": 1, "accounts": [{"id": ")" + id + R"(", "displayName": "小号", "cloudOrderNo": ")" +
                          order + R"(", "socksPort": )" + std::to_string(socks) + R"(, "agentPort": )" +
                          std::to_string(agentPort) + extra + "}]}");
  }

  // A uniquely named copy of the sleeper, standing in for a child agent that
  // never listens; returns its path.
  std::string sleeperCopy() {
    // The copy has a name and folder of its own because anyProcessRuns matches by program file: a
    // sleeper of another test running at the same time must not count as this test's child.
    return testkit::uniqueCopyOf(testkit::testProgram("orv-test-sleeper"), platform::utf8Path(dir), "orv-child-");
  }

  static bool anyProcessRuns(const std::string& exe) {
    for (const auto& p : platform::listProcesses()) {
      // The system may name the program in its own form (Wine: a drive
      // letter and backslashes); the same file counts.
      std::error_code ec;
      // Equal text is tried first; otherwise the two paths are compared as files. With `ec`, a
      // path that cannot be examined gives false instead of throwing, so a process whose program
      // file is gone is passed over.
      if (p.exePath == exe || fs::equivalent(storePath(p.exePath), storePath(exe), ec)) return true;
    }
    return false;
  }
};

TEST_F(SocialLaunchTest, OpenRequestsAreCheckedBeforeTheStore) {
  struct Case {
    std::string id, body;
    int status;
    std::string error;
  };
  // The account is unknown in every row, so a 400 shows that the body was judged before the store
  // was asked. No body, a missing token, an empty erp and a numeric erp all get the same message;
  // only the complete body reaches the 404.
  const Case cases[] = {
      {"acc_none", "", 400, "缺少 erp/token(请先在扩展里登录)"},
      {"acc_none", R"({"erp": "http://e"})", 400, "缺少 erp/token(请先在扩展里登录)"},
      {"acc_none", R"({"erp": "", "token": "t"})", 400, "缺少 erp/token(请先在扩展里登录)"},
      {"acc_none", R"({"erp": 1, "token": "t"})", 400, "缺少 erp/token(请先在扩展里登录)"},
      {"acc_none", kOpenBody, 404, "账号不存在"},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/social/accounts/" + c.id + "/open", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body["error"], c.error) << c.body;
  }
  const std::string id = create(R"({"displayName": "a", "cloudOrderNo": "o"})");
  // Closing is harmless to repeat: an unknown id and a stored account that is not open get the
  // same 200 with closed false.
  Reply close = call("POST", "/social/accounts/acc_none/close");
  EXPECT_EQ(close.status, 200);
  EXPECT_EQ(close.raw, "{\"closed\":false,\"ok\":true}\n");
  EXPECT_EQ(call("POST", "/social/accounts/" + id + "/close").raw, "{\"closed\":false,\"ok\":true}\n");
  Reply e404 = call("GET", "/social/accounts/acc_none/egress");
  EXPECT_EQ(e404.status, 404);
  EXPECT_EQ(e404.body["error"], "账号不存在");
  // Unlike close, egress tells the two cases apart: 404 for an unknown id, 503 for a stored
  // account that is not open.
  Reply e503 = call("GET", "/social/accounts/" + id + "/egress");
  EXPECT_EQ(e503.status, 503);
  EXPECT_EQ(e503.body["error"], "该账号环境未打开");
}

TEST_F(SocialLaunchTest, SharingTheMainTunnelOpensTheBrowserAndTearsDownOnClose) {
  const int mainSocks = freeLoopbackPort();
  mainTunnelUp("ORD-9", "127.0.0.1:" + std::to_string(mainSocks));
  std::vector<std::string> probedSocks;
  agent.ops.detectEgress = [&](const std::string& socks) -> Result<EgressInfo> {
    probedSocks.push_back(socks);
    return EgressInfo{"203.0.113.9", "美国", "加州", "洛杉矶", "美国 · 洛杉矶"};
  };
  platform::setEnv("TZ", "Asia/Tokyo");
  platform::setEnv("MOZ_REQUESTED_LOCALES", "de");
  platform::setEnv("ORV_AGENT_AUTH", "main-secret");
  const std::string id = create(R"({"displayName": "a", "cloudOrderNo": "ORD-9", "timezone": "Europe/Berlin"})");

  Reply r = call("POST", "/social/accounts/" + id + "/open", kOpenBody);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.raw, "{\"agentPort\":12081,\"ok\":true,\"socksPort\":" + std::to_string(mainSocks) + "}\n");

  ASSERT_TRUE(eventually([&] { return browserRecords().size() == 1; }));
  const json::Value rec = browserRecords()[0];
  EXPECT_THAT(strings(rec["args"]),
              ElementsAre("-no-remote", "-profile", m->store().profileDir(id),
                          "http://127.0.0.1:" + std::to_string(port) + "/social/status?id=" + id, "about:blank"));
  const auto env = strings(rec["env"]);
  EXPECT_THAT(env, Contains("TZ=Europe/Berlin"));
  EXPECT_THAT(env, Contains("MOZ_REQUESTED_LOCALES=zh-CN"));
  EXPECT_THAT(env, Not(Contains("TZ=Asia/Tokyo")));
  EXPECT_THAT(env, Not(Contains("ORV_AGENT_AUTH=main-secret")));
  EXPECT_THAT(readAll(storePath(m->store().profileDir(id)) / "user.js"),
              HasSubstr("user_pref(\"network.proxy.socks_port\", " + std::to_string(mainSocks) + ");\n"));
  EXPECT_THAT(readAll(storePath(m->store().profileDir(id)) / "user.js"), StartsWith("user_pref(\"template.pref\", true);\n\n// "));
  EXPECT_FALSE(fs::exists(storePath(m->store().hyConfPath(id))));  // no child agent

  EXPECT_TRUE(running(id));
  EXPECT_NE(call("GET", "/social/accounts").body["accounts"][0]["lastOpenedAt"], 0);
  Reply again = call("POST", "/social/accounts/" + id + "/open", kOpenBody);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "该账号环境已在运行");
  Reply del = call("DELETE", "/social/accounts/" + id + "?purge=1");
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.body["error"], "该账号环境正在运行,请先关闭再删除");
  EXPECT_TRUE(fs::exists(storePath(m->store().profileDir(id))));

  Reply egress = call("GET", "/social/accounts/" + id + "/egress");
  EXPECT_EQ(egress.status, 200);
  EXPECT_EQ(egress.raw,
            "{\"egress\":{\"ip\":\"203.0.113.9\",\"country\":\"美国\",\"region\":\"加州\",\"city\":\"洛杉矶\","
            "\"label\":\"美国 · 洛杉矶\",\"countryCode\":\"\"},\"ok\":true}\n");
  EXPECT_THAT(probedSocks, ElementsAre("127.0.0.1:" + std::to_string(mainSocks)));
  agent.ops.detectEgress = [](const std::string&) -> Result<EgressInfo> { return Error::make("egress lookup failed"); };
  Reply failed = call("GET", "/social/accounts/" + id + "/egress");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body["error"], "egress lookup failed");

  const int browserPid = rec["pid"];
  Reply close = call("POST", "/social/accounts/" + id + "/close");
  EXPECT_EQ(close.raw, "{\"closed\":true,\"ok\":true}\n");
  EXPECT_TRUE(eventually([&] { return !running(id); }));
  EXPECT_TRUE(eventually([&] { return !platform::processRunning(browserPid); }));
  // The shared main tunnel is left alone.
  EXPECT_FALSE(agent.tunnel.process()->tryWait().has_value());
  EXPECT_EQ(call("DELETE", "/social/accounts/" + id).status, 200);
}

TEST_F(SocialLaunchTest, BrowserThatEndsByItselfTearsDownAndAllowsReopen) {
  mainTunnelUp("ORD-1", "127.0.0.1:" + std::to_string(freeLoopbackPort()));
  const std::string id =
      create(R"({"displayName": "a", "cloudOrderNo": "ORD-1", "defaultUrl": "https://start.test/?a=\"b\""})");
  // Has to be set before the open, because the browser takes its environment when it starts. It is
  // unset again before the reopen so that the second browser stays up.
  platform::setEnv("ORV_FAKE_BROWSER_EXIT", "0");
  ASSERT_EQ(call("POST", "/social/accounts/" + id + "/open", kOpenBody).status, 200);
  EXPECT_TRUE(eventually([&] { return !running(id); }));
  platform::unsetEnv("ORV_FAKE_BROWSER_EXIT");
  Reply again = call("POST", "/social/accounts/" + id + "/open", kOpenBody);
  ASSERT_EQ(again.status, 200) << again.raw;
  ASSERT_TRUE(eventually([&] { return browserRecords().size() == 2; }));
  // Both launches must pass the defaultUrl with its quotes untouched; an account without a
  // timezone gets UTC.
  for (const auto& rec : browserRecords()) {
    EXPECT_EQ(strings(rec["args"]).back(), "https://start.test/?a=\"b\"");
    EXPECT_THAT(strings(rec["env"]), Contains("TZ=UTC"));
  }
  // Inside user.js the same URL sits in a quoted string, so ?a="b" has to be written as ?a=\"b\".
  EXPECT_THAT(readAll(storePath(m->store().profileDir(id)) / "user.js"),
              HasSubstr("user_pref(\"browser.startup.homepage\", \"https://start.test/?a=\\\"b\\\"\");\n"));
  EXPECT_TRUE(running(id));
}

TEST_F(SocialLaunchTest, LaunchFailuresLeaveTheAccountClosed) {
  mainTunnelUp("ORD-1", "127.0.0.1:" + std::to_string(freeLoopbackPort()));
  const std::string id = create(R"({"displayName": "a", "cloudOrderNo": "ORD-1"})");
  struct Case {
    std::string firefox, tpl;
    std::string errorPrefix;
  };
  // An empty field leaves its variable unset, so each row breaks one thing only: the browser's
  // path or the profile template.
  const Case cases[] = {
      {platform::utf8Path(dir / "no-such-firefox"), "", "启动浏览器失败: fork/exec "},
      {"", platform::utf8Path(dir / "no-template"), "准备浏览器 profile 失败: "},
  };
  for (const auto& c : cases) {
    if (!c.firefox.empty()) platform::setEnv("ORV_FIREFOX", c.firefox);
    if (!c.tpl.empty()) platform::setEnv("ORV_PROFILE_TEMPLATE", c.tpl);
    Reply r = call("POST", "/social/accounts/" + id + "/open", kOpenBody);
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(r.body["error"].get<std::string>(), StartsWith(c.errorPrefix));
    EXPECT_FALSE(running(id));
    platform::unsetEnv("ORV_FIREFOX");
    platform::unsetEnv("ORV_PROFILE_TEMPLATE");
  }
  fs::remove(firefox());
  Reply r = call("POST", "/social/accounts/" + id + "/open", kOpenBody);
  EXPECT_EQ(r.body["error"], "找不到Orvane浏览器主程序(可用 ORV_FIREFOX 指定)");
  // The browser is still missing here, yet the error is now about the template: the template is
  // looked for first, and its folder counts as missing without user.js.
  fs::remove(app / "profile" / "user.js");
  r = call("POST", "/social/accounts/" + id + "/open", kOpenBody);
  EXPECT_EQ(r.body["error"], "找不到 profile 模板(可用 ORV_PROFILE_TEMPLATE 指定): " + platform::utf8Path(app / "profile"));
  EXPECT_TRUE(browserRecords().empty());
}

TEST_F(SocialLaunchTest, PortsHeldByOtherProgramsRefuseTheOpen) {
  // Puts the real probe back in place of the fixture's stub, which would report the held port as
  // free.
  m->runner().ops.portFree = platform::tcpListenable;
  httplib::Server holder;
  const int held = holder.bind_to_any_port("127.0.0.1");
  const int other = freeLoopbackPort();
  struct Case {
    int socks, agentPort;
  };
  // Either port being taken is enough to refuse. The message names both in the order SOCKS/agent,
  // so the second round shows the same two numbers swapped.
  for (const Case c : {Case{held, other}, Case{other, held}}) {
    storeAccount("acc_ports", c.socks, c.agentPort, "ORD-X");
    Reply r = call("POST", "/social/accounts/acc_ports/open", kOpenBody);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body["error"], "本地端口 " + std::to_string(c.socks) + "/" + std::to_string(c.agentPort) +
                                   " 被其他程序占用,请稍后重试或换个账号环境");
    // The refusal comes before anything is written to disk for the account.
    EXPECT_FALSE(fs::exists(storePath(m->store().accountDir("acc_ports"))));
    EXPECT_FALSE(running("acc_ports"));
  }
  holder.stop();
}

TEST_F(SocialLaunchTest, StoredIdThatIsNotAFolderNameIsNeverOpened) {
  mainTunnelUp("ORD-1", "127.0.0.1:" + std::to_string(freeLoopbackPort()));
  // The order matches the main tunnel, so the zero ports play no part and the open gets as far as
  // preparing the profile.
  storeAccount("..", 0, 0, "ORD-1");
  Reply r = call("POST", "/social/accounts/../open", kOpenBody);
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(r.body["error"], "准备浏览器 profile 失败: 账号 id \"..\" 不能用作目录名");
  // Used as a folder name, ".." would step out of the accounts' folder and put the profile here.
  EXPECT_FALSE(fs::exists(dataDir / "profile"));
  EXPECT_TRUE(browserRecords().empty());
}

TEST_F(SocialLaunchTest, ChildAgentThatNeverListensIsStopped) {
  const std::string child = sleeperCopy();
  m->runner().ops.selfPath = [&] { return child; };
  const int socks = freeLoopbackPort(), agentPort = freeLoopbackPort();
  storeAccount("acc_child", socks, agentPort, "ORD-C");
  platform::setEnv("ORV_AGENT_AUTH", "main-secret");
  Reply r = call("POST", "/social/accounts/acc_child/open", kOpenBody);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "子 agent 未能监听 127.0.0.1:" + std::to_string(agentPort));
  // Checked once, without polling: the child must be gone before the error reply is sent.
  EXPECT_FALSE(anyProcessRuns(child));
  EXPECT_FALSE(running("acc_child"));
  EXPECT_TRUE(browserRecords().empty());
  // The profile was prepared for the account's own SOCKS5 port.
  EXPECT_THAT(readAll(storePath(m->store().profileDir("acc_child")) / "user.js"),
              HasSubstr("socks_port\", " + std::to_string(socks) + ");"));
}

TEST_F(SocialLaunchTest, CloseDuringLaunchStopsTheLaunch) {
  const std::string child = sleeperCopy();
  m->runner().ops.selfPath = [&] { return child; };
  storeAccount("acc_child", freeLoopbackPort(), freeLoopbackPort(), "ORD-C");
  Reply openReply;
  // Declared after openReply, so it is joined before openReply goes away, even when the ASSERT
  // below returns early.
  std::jthread opener([&] { openReply = call("POST", "/social/accounts/acc_child/open", kOpenBody); });
  // Waits for the child so that the close lands in the middle of the launch. The account already
  // counts as running then, though open has not replied.
  ASSERT_TRUE(eventually([&] { return anyProcessRuns(child); }));
  EXPECT_TRUE(running("acc_child"));
  Reply close = call("POST", "/social/accounts/acc_child/close");
  EXPECT_EQ(close.raw, "{\"closed\":true,\"ok\":true}\n");
  // The entry goes at once and the child agent recorded so far is gone.
  EXPECT_FALSE(running("acc_child"));
  EXPECT_FALSE(anyProcessRuns(child));
  opener.join();
  EXPECT_EQ(openReply.status, 500);
  // The open reports the close as its reason, not a child that failed to listen.
  EXPECT_EQ(openReply.body["error"], "该账号环境已关闭");
  EXPECT_TRUE(browserRecords().empty());
  EXPECT_FALSE(running("acc_child"));
}

// A close while the launch waits for the child's /connect stops the child
// once, through its process, and never calls the account's agent port: by
// then the port may serve the child agent of a newer open of the account.
TEST_F(SocialLaunchTest, CloseDuringLaunchStopsTheChildOnceAndLeavesItsPortAlone) {
  const std::string child = sleeperCopy();
  m->runner().ops.selfPath = [&] { return child; };
  // Stands on the account's agent port, as such a newer child agent would.
  httplib::Server portHolder;
  std::atomic<int> disconnects{0};
  std::atomic<bool> connectSeen{false}, released{false};
  // Holds the launch inside its /connect call until `released` is set. The 30 s limit keeps an
  // early test failure from blocking for good.
  portHolder.Post("/connect", [&](const httplib::Request&, httplib::Response& res) {
    connectSeen = true;
    (void)eventually([&] { return released.load(); }, std::chrono::seconds(30));
    res.set_content(R"({"ok":false,"error":"gone"})", "application/json");
  });
  portHolder.Post("/disconnect", [&](const httplib::Request&, httplib::Response& res) {
    ++disconnects;
    res.set_content(R"({"ok":true})", "application/json");
  });
  // Something already listens here, so the launch takes the sleeper for ready and goes on to
  // /connect. The fixture's portFree stub is what lets an occupied port through.
  const int agentPort = portHolder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(agentPort, 0);
  std::thread holderThread([&] { portHolder.listen_after_bind(); });
  // `released` is set before stop, so that a handler still waiting can return and the server's
  // thread can be joined.
  struct StopHolder {
    httplib::Server& srv;
    std::atomic<bool>& released;
    std::thread& t;
    ~StopHolder() {
      released = true;
      srv.stop();
      if (t.joinable()) t.join();
    }
  } stopHolder{portHolder, released, holderThread};

  storeAccount("acc_child", freeLoopbackPort(), agentPort, "ORD-C");
  Reply openReply;
  std::thread opener([&] { openReply = call("POST", "/social/accounts/acc_child/open", kOpenBody); });
  // A std::thread destroyed while joinable ends the program, so an early return has to join it.
  // This guard runs before StopHolder, while the port is still served.
  struct JoinOpener {
    std::thread& t;
    ~JoinOpener() {
      if (t.joinable()) t.join();
    }
  } joinOpener{opener};
  ASSERT_TRUE(eventually([&] { return connectSeen.load(); }));
  ASSERT_TRUE(anyProcessRuns(child));
  EXPECT_EQ(call("POST", "/social/accounts/acc_child/close").raw, "{\"closed\":true,\"ok\":true}\n");
  // /connect is still unanswered at this point, so the close did not wait for the launch to get
  // its reply.
  EXPECT_FALSE(anyProcessRuns(child));
  released = true;
  opener.join();
  EXPECT_EQ(openReply.status, 500);
  // The late "gone" answer from /connect must not replace the close as the reported reason.
  EXPECT_EQ(openReply.body["error"], "该账号环境已关闭");
  EXPECT_FALSE(running("acc_child"));
  // Read after the opener has joined, so a /disconnect sent while the launch cleaned up would have
  // been counted.
  EXPECT_EQ(disconnects.load(), 0);
}

}  // namespace
}  // namespace orv::agent::social::testing
