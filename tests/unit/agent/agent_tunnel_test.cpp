// Starting, waiting for and stopping the tunnel program through the slots.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/agent.hpp"
#include "common/log.hpp"
#include "testkit.hpp"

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
    installDefaultSlots(agent);
  }
  void TearDown() override { agent.tunnel.stop(); }
  std::shared_ptr<platform::Process> current() { return agent.tunnel.process(); }
};

TEST_F(TunnelFixture, StartsWithConfigAndWaitsForTheListener) {
  LogCapture log;
  agent.tunnel.ops.portListeningFunc = [this](const std::string& addr) {
    EXPECT_EQ(addr, "127.0.0.1:1");
    return ++probes >= 3;
  };
  ASSERT_FALSE(agent.tunnel.restart(agent.settings.hyConfPath));
  EXPECT_EQ(startedArgs, (std::vector<std::string>{"client", "-c", "/tmp/some.yaml"}));
  EXPECT_EQ(cleanedImage, "orv-test-sleeper");
  EXPECT_EQ(probes.load(), 3);
  auto proc = current();
  ASSERT_TRUE(proc);
  EXPECT_FALSE(proc->tryWait().has_value());
  EXPECT_TRUE(log.has("starting hysteria: " + kSleeper + " -c /tmp/some.yaml"));
  EXPECT_TRUE(log.has("hysteria started pid=" + std::to_string(proc->pid())));

  // A restart stops the previous process first.
  ASSERT_FALSE(agent.tunnel.restart(agent.settings.hyConfPath));
  auto ended = proc->wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->describe(), "signal: killed");
  EXPECT_NE(current(), proc);
}

TEST_F(TunnelFixture, NeverListeningEndsTheProcess) {
  agent.tunnel.ops.portListeningFunc = [this](const std::string&) {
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

TEST(TunnelSlotsTest, ChildNeverCleansUpByImageName) {
  Agent child;
  child.settings.isChild = true;
  child.tunnel.ops.hysteriaCleanupFunc = [](const std::string&) { return Error::make("must not run"); };
  installDefaultSlots(child);
  EXPECT_FALSE(child.tunnel.ops.hysteriaCleanupFunc("hysteria"));

  Agent main;
  installDefaultSlots(main);
  ASSERT_TRUE(main.tunnel.ops.portListeningFunc);
  EXPECT_FALSE(main.tunnel.ops.portListeningFunc("127.0.0.1:1"));
}

}  // namespace
}  // namespace orv::agent
