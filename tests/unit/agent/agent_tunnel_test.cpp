// Starting, waiting for and stopping the tunnel program through the slots.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "agent/agent.hpp"
#include "common/log.hpp"
#include "testkit.hpp"
#include "platform/paths.hpp"

namespace orv::agent {
namespace {

const std::string kSleeper = testkit::testProgram("orv-test-sleeper");

using testkit::LogCapture;

struct TunnelFixture : ::testing::Test {
  Agent agent;
  std::vector<std::string> startedArgs;
  std::atomic<int> probes{0};
  std::string cleanedImage;
  void SetUp() override {
    agent.settings.hysteria = kSleeper;
    agent.settings.hyConfPath = "/tmp/some.yaml";
    agent.settings.socksAddr = "127.0.0.1:1";
    agent.tunnel.ops.commandFactory = [this](const std::string& program, const std::vector<std::string>& args) {
      startedArgs = args;
      platform::ProcessSpec spec;
      spec.program = program;
      spec.args = args;
      return spec;
    };
    agent.tunnel.ops.hysteriaCleanupFunc = [this](const std::string& image) {
      cleanedImage = image;
      return Error();
    };
    agent.tunnel.ops.startupTimeout = std::chrono::milliseconds(1000);
    agent.tunnel.ops.startupPollPeriod = std::chrono::milliseconds(50);
  }
  void TearDown() override { agent.tunnel.stop(); }
  std::shared_ptr<platform::Process> current() { return agent.tunnel.process(); }
};

TEST_F(TunnelFixture, StartsWithConfigAndWaitsForTheListener) {
  LogCapture log;
  agent.tunnel.ops.acceptProbe = [this](const std::string& addr, std::chrono::milliseconds) {
    EXPECT_EQ(addr, "127.0.0.1:1");
    return ++probes >= 3;
  };
  ASSERT_FALSE(agent.tunnel.restart(agent.settings.hyConfPath));
  EXPECT_EQ(startedArgs, (std::vector<std::string>{"client", "-c", "/tmp/some.yaml"}));
  EXPECT_EQ(cleanedImage, platform::fileName(kSleeper));
  EXPECT_EQ(probes.load(), 3);
  auto proc = current();
  ASSERT_TRUE(proc);
  EXPECT_FALSE(proc->tryWait().has_value());
  EXPECT_TRUE(log.has("starting hysteria: " + kSleeper + " -c /tmp/some.yaml"));
  EXPECT_TRUE(log.has("hysteria started pid=" + std::to_string(proc->pid())));

  // A restart stops the previous process first.
  ASSERT_FALSE(agent.tunnel.restart(agent.settings.hyConfPath));
  auto ended = proc->waitFor(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->describe(), platform::forcedEndDescription());
  EXPECT_NE(current(), proc);
}

TEST_F(TunnelFixture, NeverListeningEndsTheProcess) {
  agent.tunnel.ops.acceptProbe = [this](const std::string&, std::chrono::milliseconds) {
    ++probes;
    return false;
  };
  const Error e = agent.tunnel.restart(agent.settings.hyConfPath);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "hysteria did not open socks listener 127.0.0.1:1 within 1s");
  EXPECT_GE(probes.load(), 2);
  EXPECT_FALSE(current());
}

TEST_F(TunnelFixture, CleanupFailureStartsNothing) {
  agent.tunnel.ops.hysteriaCleanupFunc = [](const std::string&) { return Error::make("exit status 1: Access is denied."); };
  const Error e = agent.tunnel.restart(agent.settings.hyConfPath);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "cleanup stale hysteria: exit status 1: Access is denied.");
  EXPECT_TRUE(startedArgs.empty());
  EXPECT_FALSE(current());
}

TEST_F(TunnelFixture, MissingProgramGivesTheStartError) {
  agent.settings.hysteria = "/nonexistent/hysteria";
  const Error e = agent.tunnel.restart(agent.settings.hyConfPath);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("fork/exec /nonexistent/hysteria", 0), 0u) << e.message();
  EXPECT_FALSE(current());
}

TEST_F(TunnelFixture, StopWithNothingRunningIsSilent) {
  LogCapture log;
  agent.tunnel.stop();
  agent.tunnel.stop();
  EXPECT_FALSE(log.has("stopping hysteria"));
}

TEST_F(TunnelFixture, StatesThroughConnectAndDisconnect) {
  const testkit::TempDir tmp;
  const std::filesystem::path& dir = tmp.path;
  agent.settings.hyConfPath = platform::utf8Path(dir / "hysteria.yaml");
  agent.tunnel.ops.acceptProbe = [](const std::string&, std::chrono::milliseconds) { return true; };
  bool erpDown = false;
  agent.tunnel.ops.fetchHysteriaFunc = [&erpDown](const ConnectReq& r) -> Result<HysteriaParams> {
    if (erpDown) return Error::make("hysteria params HTTP 503: busy");
    EXPECT_EQ(r.OrderNo, "O-1");
    HysteriaParams p;
    p.Host = "h";
    p.Port = 443;
    p.Auth = "a";
    return p;
  };
  const std::string body = R"({"erp":"http://127.0.0.1:1","token":"t","order_no":"O-1"})";
  EXPECT_EQ(agent.tunnel.state(), TunnelState::down);

  // A bare restart has a program but serves no order yet.
  ASSERT_FALSE(agent.tunnel.restart(agent.settings.hyConfPath));
  EXPECT_EQ(agent.tunnel.state(), TunnelState::starting);
  EXPECT_EQ(agent.tunnel.socksPortFor(""), std::nullopt);

  ConnectResult r = agent.tunnel.connect("127.0.0.1:5", body);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.server, "h:443");
  EXPECT_FALSE(r.staticConfig);
  EXPECT_EQ(agent.tunnel.state(), TunnelState::up);
  EXPECT_EQ(agent.tunnel.status().active, "O-1");
  EXPECT_TRUE(agent.tunnel.status().running);
  EXPECT_EQ(agent.tunnel.socksPortFor("O-1"), 1);

  // Requests that fail before the program is touched leave the tunnel up.
  r = agent.tunnel.connect("127.0.0.1:5", R"({"erp":"x"})");
  EXPECT_EQ(r.failedAt, ConnectStep::request);
  erpDown = true;
  r = agent.tunnel.connect("127.0.0.1:5", body);
  EXPECT_EQ(r.failedAt, ConnectStep::parameters);
  EXPECT_EQ(r.err.message(), "hysteria params HTTP 503: busy");
  EXPECT_EQ(agent.tunnel.state(), TunnelState::up);

  agent.tunnel.disconnect();
  EXPECT_EQ(agent.tunnel.state(), TunnelState::down);
  EXPECT_EQ(agent.tunnel.status().active, "");
  EXPECT_FALSE(agent.tunnel.status().running);
  EXPECT_EQ(agent.tunnel.socksPortFor("O-1"), std::nullopt);

  // A static configuration file ignores the body and is served as "static".
  agent.settings.staticHyConfPath = platform::utf8Path(dir / "static.yaml");
  r = agent.tunnel.connect("127.0.0.1:5", "not json");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.staticConfig);
  EXPECT_EQ(agent.tunnel.state(), TunnelState::staticConfig);
  EXPECT_EQ(agent.tunnel.status().active, "static");
  EXPECT_EQ(startedArgs, (std::vector<std::string>{"client", "-c", agent.settings.staticHyConfPath}));
  agent.tunnel.stop();
}

TEST_F(TunnelFixture, ChildNeverCleansUpByImageName) {
  agent.settings.isChild = true;
  agent.tunnel.ops.hysteriaCleanupFunc = [](const std::string&) { return Error::make("must not run"); };
  agent.tunnel.ops.acceptProbe = [](const std::string&, std::chrono::milliseconds) { return true; };
  ASSERT_FALSE(agent.tunnel.restart(agent.settings.hyConfPath));
  EXPECT_TRUE(current());
}

TEST(TunnelOpsTest, DefaultsReachTheRealWorld) {
  Agent main;
  ASSERT_TRUE(main.tunnel.ops.acceptProbe);
  EXPECT_FALSE(main.tunnel.ops.acceptProbe("127.0.0.1:1", std::chrono::milliseconds(300)));
  EXPECT_EQ(main.tunnel.ops.commandFactory("p", {"a"}).args, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace orv::agent
