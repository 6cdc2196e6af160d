// Starting, waiting for and stopping the tunnel program through the slots.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "agent/agent.hpp"
#include "common/log.hpp"
#include "testkit.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"

namespace orv::agent {
namespace {

// Both paths are worked out once, before any test runs. The sleeper stands in where the test
// replaces the probe; the fake tunnel is used where a real listener is wanted.
const std::string kSleeper = testkit::testProgram("orv-test-sleeper");
const std::string kFakeTunnel = testkit::testProgram("orv-test-fake-tunnel");

using testkit::LogCapture;

// Swaps the process-facing hooks of the tunnel for recording ones, so a test sees what restart()
// asks for. The agent is declared first and so destroyed last, after the members its hooks write
// to; the stop in TearDown must therefore end all activity before destruction begins.
struct TunnelFixture : ::testing::Test {
  Agent agent;
  // Each start overwrites this, so it holds the latest arguments only. Still empty means the
  // command factory was never reached.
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
    // The timeout shows up in the error text as "1s". With a 50 ms poll it leaves room for many
    // probes before the start is abandoned.
    agent.tunnel.ops.startupTimeout = std::chrono::milliseconds(1000);
    agent.tunnel.ops.startupPollPeriod = std::chrono::milliseconds(50);
  }
  void TearDown() override { agent.tunnel.stop(); }
  // The shared pointer keeps a process handle usable after the tunnel has moved on to another
  // program, so a test can still wait for the old one.
  std::shared_ptr<platform::Process> current() { return agent.tunnel.process(); }
};

TEST_F(TunnelFixture, StartsWithConfigAndWaitsForTheListener) {
  LogCapture log;
  agent.tunnel.ops.acceptProbe = [this](const std::string& addr, std::chrono::milliseconds) {
    EXPECT_EQ(addr, "127.0.0.1:1");
    // Calls one and two give false, the third true, so the start has to keep polling. The count is
    // not reset: the second restart gets 4 on its first probe and succeeds at once.
    return ++probes >= 3;
  };
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the restart succeeded.
  ASSERT_FALSE(agent.tunnel.restart(agent.settings.hyConfPath));
  EXPECT_EQ(startedArgs, (std::vector<std::string>{"client", "-c", "/tmp/some.yaml"}));
  // The clean-up is given the bare file name, not the full path in the settings.
  EXPECT_EQ(cleanedImage, platform::fileName(kSleeper));
  // Exactly three: probing ends with the first success.
  EXPECT_EQ(probes.load(), 3);
  auto proc = current();
  ASSERT_TRUE(proc);
  EXPECT_FALSE(proc->tryWait().has_value());
  // The logged command line leaves out the "client" argument that the program does receive.
  EXPECT_TRUE(log.has("starting hysteria: " + kSleeper + " -c /tmp/some.yaml"));
  EXPECT_TRUE(log.has("hysteria started pid=" + std::to_string(proc->pid())));

  // A restart stops the previous process first.
  ASSERT_FALSE(agent.tunnel.restart(agent.settings.hyConfPath));
  auto ended = proc->waitFor(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->describe(), platform::forcedEndDescription());
  // `proc` still owns the old object, so a new process cannot reuse its address and the pointer
  // comparison is reliable.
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
  // Two is a loose lower bound, so a slow machine that fits in few polls does not fail the test.
  EXPECT_GE(probes.load(), 2);
  EXPECT_FALSE(current());
}

// The clean-up runs before the command is built, and its failure ends the restart with a prefix
// added to the message. Empty `startedArgs` proves the order.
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
  // rfind with position 0 matches only at the very beginning, so this is a prefix test; the rest
  // of the message is left open and printed on a mismatch.
  EXPECT_EQ(e.message().rfind("fork/exec /nonexistent/hysteria", 0), 0u) << e.message();
  EXPECT_FALSE(current());
}

// Stopping must be repeatable: TearDown stops the tunnel again after every test, including those
// that already did.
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
  // `erpDown` is captured by reference, so the test can switch the same hook from success to
  // failure between two connects.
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
  // Joined from the fetched Host "h" and Port 443.
  EXPECT_EQ(r.server, "h:443");
  EXPECT_FALSE(r.staticConfig);
  EXPECT_EQ(agent.tunnel.state(), TunnelState::up);
  EXPECT_EQ(agent.tunnel.status().active, "O-1");
  EXPECT_TRUE(agent.tunnel.status().running);
  EXPECT_EQ(agent.tunnel.socksPortFor("O-1"), 1);

  // Requests that fail before the program is touched leave the tunnel up.
  r = agent.tunnel.connect("127.0.0.1:5", R"({"erp":"x"})");
  // This body has neither a token nor an order number, so it is refused at the request step, ahead
  // of the parameter fetch.
  EXPECT_EQ(r.failedAt, ConnectStep::request);
  erpDown = true;
  // The body that worked before now fails one step later, and the fetch error comes through
  // unchanged.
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
  // `erpDown` is still true and the body is not JSON, so success here shows that neither the fetch
  // nor the parser has a say.
  r = agent.tunnel.connect("127.0.0.1:5", "not json");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.staticConfig);
  EXPECT_EQ(agent.tunnel.state(), TunnelState::staticConfig);
  EXPECT_EQ(agent.tunnel.status().active, "static");
  EXPECT_EQ(startedArgs, (std::vector<std::string>{"client", "-c", agent.settings.staticHyConfPath}));
  // Stops the program while `tmp` still exists; the directory goes at the end of this body, before
  // TearDown runs.
  agent.tunnel.stop();
}

TEST_F(TunnelFixture, ChildNeverCleansUpByImageName) {
  agent.settings.isChild = true;
  // A failing hook makes the check: had restart() called it, the error would have come back as in
  // CleanupFailureStartsNothing.
  agent.tunnel.ops.hysteriaCleanupFunc = [](const std::string&) { return Error::make("must not run"); };
  agent.tunnel.ops.acceptProbe = [](const std::string&, std::chrono::milliseconds) { return true; };
  ASSERT_FALSE(agent.tunnel.restart(agent.settings.hyConfPath));
  EXPECT_TRUE(current());
}

// The watch over a tunnel program that ends on its own, with the test tunnel
// program (a uniquely named copy) and a real SOCKS5 listener.
struct TunnelWatch : ::testing::Test {
  // Declared before the agent so that it outlives it: the program copy and its configuration file
  // both live in this directory.
  testkit::TempDir tmp;
  Agent agent;
  std::string conf;
  std::mutex mu;  // the watch starts programs on its own thread
  std::vector<std::chrono::steady_clock::time_point> starts;
  // Filled together with `starts` under `mu`, so index 0 is the first deliberate start in both and
  // index 1 the first watched one.
  std::vector<std::vector<std::string>> startArgs;
  std::atomic<int> afterRestartCalls{0};

  void SetUp() override {
    // The unique name lets copiesRunning() count by image name without picking up programs of
    // other tests.
    agent.settings.hysteria = testkit::uniqueCopyOf(kFakeTunnel, tmp.str(), "hyw-");
    // Must be set before writeConf(), which puts this address into the listen line. The probe is
    // left at its default here, so program and probe have to agree on a real port.
    agent.settings.socksAddr = "127.0.0.1:" + std::to_string(testkit::freeLoopbackPort());
    agent.settings.isChild = true;  // no clean-up by image name
    conf = tmp.str("hysteria.yaml");
    writeConf("hy.example");
    auto& ops = agent.tunnel.ops;
    ops.commandFactory = [this](const std::string& program, const std::vector<std::string>& args) {
      {
        std::lock_guard lock(mu);
        // Taken before the process exists, so the gap between two entries covers the earlier start
        // attempt as well as the pause.
        starts.push_back(std::chrono::steady_clock::now());
        startArgs.push_back(args);
      }
      return platform::commandFor(program, args);
    };
    ops.startupPollPeriod = std::chrono::milliseconds(50);
    // Pauses double from 100 ms and are held at 400 ms: 100, 200, 400, 400 and so on.
    ops.restartDelayFirst = std::chrono::milliseconds(100);
    ops.restartDelayMax = std::chrono::milliseconds(400);
    // Runs for restarts made by the watch, not for a deliberate restart(): one of each leaves the
    // counter at 1.
    ops.afterRestart = [this] { ++afterRestartCalls; };
  }
  void TearDown() override { agent.tunnel.stop(); }

  void writeConf(const std::string& server) {
    testkit::writeAll(tmp.path / "hysteria.yaml",
                      "server: " + server + ":443\nsocks5:\n  listen: " + agent.settings.socksAddr + "\n");
  }
  // While it exists, every start of the program exits at once with `code`.
  void makeStartsExit(int code) { testkit::writeAll(tmp.path / "hysteria.yaml.exit", std::to_string(code)); }
  // Takes `mu`, which is not recursive, so it must not be called from a block that already holds
  // the lock.
  size_t startCount() {
    std::lock_guard lock(mu);
    return starts.size();
  }
  int currentPid() {
    // The handle is fetched once and kept, so the process cannot be swapped or released between
    // the null check and pid(). With no process the result is -1.
    auto p = agent.tunnel.process();
    return p ? p->pid() : -1;
  }
  // Processes of this test's tunnel program copy, however they were started.
  size_t copiesRunning() const {
    size_t n = 0;
    for (const auto& p : platform::listProcesses()) {
      if (imageNameOf(p.exePath) == imageNameOf(agent.settings.hysteria)) ++n;
    }
    return n;
  }
  bool listening() const { return platform::tcpAccepts(agent.settings.socksAddr, std::chrono::milliseconds(300)); }
};

// What /status names a forced end: the signal on POSIX, the exit code the
// forced end leaves where there are no signals.
std::string forcedEndCause() {
  const std::string d = platform::forcedEndDescription();
  if (d == "signal: killed") return "signal 9";
  // Keeps the last word of the description: one ending in " 1" gives "exit code 1".
  return "exit code " + d.substr(d.rfind(' ') + 1);
}

TEST_F(TunnelWatch, KilledProgramIsReportedAndStartedAgainWithTheSameFile) {
  LogCapture log;
  ASSERT_FALSE(agent.tunnel.restart(conf));
  // Saved before the kill, because currentPid() later names the replacement.
  const int first = currentPid();
  ASSERT_GT(first, 0);
  EXPECT_FALSE(agent.tunnel.status().lastExit);

  // The kill goes straight to the system and bypasses the tunnel, so the watch has to notice the
  // end by itself; hence the polling that follows.
  ASSERT_FALSE(platform::killProcessId(first));
  ASSERT_TRUE(testkit::eventually([&] { return agent.tunnel.status().lastExit.has_value(); }));
  const TunnelStatus ended = agent.tunnel.status();
  EXPECT_EQ(ended.lastExit->cause, forcedEndCause());
  EXPECT_TRUE(std::regex_match(ended.lastExit->time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << ended.lastExit->time;
  EXPECT_TRUE(log.has(fmt::format("hysteria pid={} ended without being stopped: {}", first, forcedEndCause())));

  // The counter alone does not show that the new program serves, so the listener is tried too.
  ASSERT_TRUE(testkit::eventually([&] { return agent.tunnel.status().restarts == 1 && listening(); }))
      << log.messages();
  const TunnelStatus back = agent.tunnel.status();
  EXPECT_TRUE(back.running);
  EXPECT_EQ(back.restart, RestartState::idle);
  EXPECT_NE(currentPid(), first);
  EXPECT_EQ(afterRestartCalls.load(), 1);
  {
    std::lock_guard lock(mu);
    // An ASSERT, because the next line indexes the second entry.
    ASSERT_EQ(startArgs.size(), 2u);
    EXPECT_EQ(startArgs[1], (std::vector<std::string>{"client", "-c", conf}));
  }

  // A deliberate stop is final: the program stays down.
  agent.tunnel.stop();
  EXPECT_FALSE(agent.tunnel.status().running);
  // One second is well past the 400 ms longest pause, so a restart still pending would show up
  // within it.
  EXPECT_FALSE(testkit::eventually([&] { return startCount() > 2; }, std::chrono::milliseconds(1000)));
  EXPECT_EQ(copiesRunning(), 0u);
}

TEST_F(TunnelWatch, FailingStartsBackOffThenGiveUpUntilTheNextStart) {
  LogCapture log;
  // The first program's end counts as nothing here: only the starts fail.
  agent.tunnel.ops.failedStartWithin = std::chrono::milliseconds(0);
  ASSERT_FALSE(agent.tunnel.restart(conf));
  // Only after the first start has succeeded; with the exit file in place earlier, that start
  // would fail as well and there would be nothing to watch.
  makeStartsExit(7);
  ASSERT_FALSE(platform::killProcessId(currentPid()));
  ASSERT_TRUE(testkit::eventually([&] { return agent.tunnel.status().restart == RestartState::gaveUp; },
                                  std::chrono::seconds(60)))
      << log.messages();
  const TunnelStatus st = agent.tunnel.status();
  EXPECT_FALSE(st.running);
  // Counts restarts that came up, not attempts: five failed ones leave it at 0.
  EXPECT_EQ(st.restarts, 0);
  // The cause is that of the last failed start, which has replaced the forced end of the first
  // program.
  EXPECT_EQ(st.lastExit->cause, "exit code 7");
  EXPECT_TRUE(log.has("hysteria failed to start 5 times within 300s; not restarting it until the next connect"))
      << log.messages();
  {
    // The first start and five watched ones, each pause twice the one
    // before up to the longest.
    std::lock_guard lock(mu);
    ASSERT_EQ(starts.size(), 6u);
    const std::vector<int> pausesMs = {100, 200, 400, 400, 400};
    // Begins at 2 because the gap before start 1 also contains the life of the first program.
    // Start 2 must come at least pausesMs[1] = 200 ms after start 1, start 5 at least pausesMs[4]
    // = 400 ms after start 4. Only lower bounds are checked, since each attempt takes time of its
    // own.
    for (size_t i = 2; i < starts.size(); ++i) {
      EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(pausesMs[i - 1])) << "start " << i;
    }
  }
  EXPECT_FALSE(testkit::eventually([&] { return startCount() > 6; }, std::chrono::milliseconds(1000)));
  EXPECT_EQ(copiesRunning(), 0u);

  // The next deliberate start tries again and clears the give-up.
  std::filesystem::remove(tmp.path / "hysteria.yaml.exit");
  ASSERT_FALSE(agent.tunnel.restart(conf)) << log.messages();
  const TunnelStatus again = agent.tunnel.status();
  EXPECT_TRUE(again.running);
  // Back to idle from gaveUp, so the watch is ready for the new program.
  EXPECT_EQ(again.restart, RestartState::idle);
  EXPECT_TRUE(listening());
}

// A program that opens its listener and dies soon after, every time, did not
// really start: its ends count as failed starts, so the watch gives up.
TEST_F(TunnelWatch, ProgramsThatDieSoonAfterStartingCountAsFailedStarts) {
  LogCapture log;
  agent.tunnel.ops.maxFailedStarts = 3;
  // Far longer than any program lives here, so each kill falls inside the window and counts toward
  // the limit of 3.
  agent.tunnel.ops.failedStartWithin = std::chrono::seconds(30);
  ASSERT_FALSE(agent.tunnel.restart(conf));
  // Each program is ended once the watch has seen it serve, as a tunnel
  // that comes up and dies would be.
  std::atomic<bool> killing{true};
  std::thread killer([&] {
    int last = -1;
    while (killing) {
      const TunnelStatus st = agent.tunnel.status();
      const int pid = currentPid();
      // Running and idle together mean the start has completed. Comparing with `last` avoids
      // killing the same pid again while the status has yet to catch up.
      if (st.running && st.restart == RestartState::idle && pid > 0 && pid != last) {
        (void)platform::killProcessId(pid);
        last = pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The result is stored, not asserted: a failing ASSERT returns from the test, and destroying a
  // thread that has not been joined terminates the whole program. The assertion follows the join.
  const bool gaveUp = testkit::eventually([&] { return agent.tunnel.status().restart == RestartState::gaveUp; },
                                          std::chrono::seconds(30));
  killing = false;
  killer.join();
  ASSERT_TRUE(gaveUp) << log.messages();
  EXPECT_TRUE(log.has("counted as a failed start")) << log.messages();
  EXPECT_TRUE(log.has("hysteria failed to start 3 times within 300s; not restarting it until the next connect"))
      << log.messages();
  const size_t startsAtGiveUp = startCount();
  EXPECT_FALSE(testkit::eventually([&] { return startCount() > startsAtGiveUp; }, std::chrono::milliseconds(1500)));
  EXPECT_EQ(copiesRunning(), 0u);
}

// One case of the stop test. The pause sets the delay before the restart and also decides which
// moment the test waits for.
struct StopMoment {
  std::string name;
  std::chrono::milliseconds pause;
  const char* watchedServer;  // what the restarted program meets in the same file
  // GoogleTest finds this through argument-dependent lookup and uses it to print the parameter in
  // its messages.
  friend void PrintTo(const StopMoment& m, std::ostream* os) {
    *os << m.name << " (pause " << m.pause.count() << " ms, server " << m.watchedServer << ")";
  }
};

struct TunnelWatchStop : TunnelWatch, ::testing::WithParamInterface<StopMoment> {};

// A stop while a restart is pending or under way ends it and starts nothing.
TEST_P(TunnelWatchStop, LeavesNothingRunning) {
  const StopMoment& m = GetParam();
  agent.tunnel.ops.restartDelayFirst = m.pause;
  // Long enough that a program which never listens stays in its start for the whole test, so it is
  // the stop that ends it and not the timeout.
  agent.tunnel.ops.startupTimeout = std::chrono::seconds(60);
  ASSERT_FALSE(agent.tunnel.restart(conf));
  // Written after the first start, which needs the working configuration, and before the kill, so
  // that the restarted program reads the new one.
  writeConf(m.watchedServer);
  ASSERT_FALSE(platform::killProcessId(currentPid()));
  // A 1500 ms pause leaves time to observe the restarting state before a second program exists.
  // With 10 ms the test waits for the second start instead, and for one copy only, so the killed
  // program is already gone.
  if (m.pause > std::chrono::seconds(1)) {
    ASSERT_TRUE(testkit::eventually([&] { return agent.tunnel.status().restart == RestartState::restarting; }));
  } else {
    ASSERT_TRUE(testkit::eventually([&] { return startCount() == 2 && copiesRunning() == 1; }));
  }
  agent.tunnel.disconnect();
  const TunnelStatus st = agent.tunnel.status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.restart, RestartState::idle);
  // Polled, as the process list may lag a little behind the stop.
  EXPECT_TRUE(testkit::eventually([&] { return copiesRunning() == 0; }));
  const size_t startsAtStop = startCount();
  // Longer than the pause: a restart the stop failed to call off would come.
  EXPECT_FALSE(testkit::eventually([&] { return startCount() > startsAtStop || copiesRunning() > 0; },
                                   std::chrono::milliseconds(3000)));
}

// The last argument supplies the name suffix, giving LeavesNothingRunning/DuringThePause; such
// names must be unique and contain no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Moments, TunnelWatchStop,
                         ::testing::Values(StopMoment{"DuringThePause", std::chrono::milliseconds(1500), "hy.example"},
                                           StopMoment{"DuringTheStart", std::chrono::milliseconds(10),
                                                      "never-listens.invalid"}),
                         [](const ::testing::TestParamInfo<StopMoment>& i) { return i.param.name; });

TEST(TunnelOpsTest, DefaultsReachTheRealWorld) {
  Agent main;
  // Checked first because calling an empty std::function throws. This agent has no hooks replaced,
  // so the calls below reach the defaults.
  ASSERT_TRUE(main.tunnel.ops.acceptProbe);
  EXPECT_FALSE(main.tunnel.ops.acceptProbe("127.0.0.1:1", std::chrono::milliseconds(300)));
  EXPECT_EQ(main.tunnel.ops.commandFactory("p", {"a"}).args, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace orv::agent
