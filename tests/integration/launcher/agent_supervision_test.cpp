// Starting and stopping the agent with the real orv-agent program, a stale
// agent on the address, a stranger that keeps it, and programs that never
// listen or cannot start. Each test uses its own uniquely named copy of the
// agent, since a stale listener is cleared by image name.
#include <utility>  // before Boost 1.74's awaitable.hpp, which uses std::exchange without it
#include <boost/asio.hpp>

#include <array>
#include <memory>

#include "launcher/agent.hpp"
#include "launcher/launcher.hpp"
#include "launcher_fixture.hpp"
#include "platform/net.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace orv::launcher::testing {
namespace {

namespace asio = boost::asio;

// Stops the agent as the launcher does if an assertion fails first (the
// guard alone would skip the /disconnect).
struct AgentStopper {
  Launcher& launcher;
  platform::ProcessGuard& cmd;
  ~AgentStopper() { launcher.stopAgent(cmd); }
};

struct AgentDir {
  TempDir dir;
  std::string name = exe("orv-agent-" + randomHex(4));
  fs::path agent = dir.path / "bin" / name;
  fs::path log = dir.path / "launcher.log";
  Logger logger;
  Launcher launcher;
  explicit AgentDir(const std::string& program = testBin("orv-agent")) {
    if (!program.empty()) copyProgram(program, agent);
    logger = openLog(platform::utf8Path(log));
  }
  ~AgentDir() { (void)logger->close(); }
  platform::ProcessGuard start() {
    return launcher.startAgent(platform::utf8Path(agent), dir.str("data"), dir.str("data/hysteria.yaml"), logger);
  }
  void stop(platform::ProcessGuard& cmd) { launcher.stopAgent(cmd); }
  std::vector<std::string> lines() const { return launcherLines(log); }
};

TEST(AgentSupervision, StartsOnAFreeAddressAndEndsPolitelyAfterTheDisconnect) {
  ASSERT_FALSE(agentAddressOpen());
  AgentDir a;
  platform::ProcessGuard cmd = a.start();
  ASSERT_TRUE(cmd.has());
  AgentStopper owner{a.launcher, cmd};  // stops the agent if an assertion below fails first
  expectLines(a.lines(), {R"(started orv-agent pid=\d+)", R"(orv-agent listening on 127\.0\.0\.1:1081)"});
  const int pid = cmd->pid();
  // The agent's own output lands in the same log file.
  static const std::regex agentLine(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(eventually([&] { return std::regex_search(readAll(a.log), agentLine); }, 5s)) << readAll(a.log);
  a.stop(cmd);
  EXPECT_FALSE(cmd.has());
  // After /disconnect the agent is asked to end and stops its tunnel itself
  // (where the system has a polite end for a program without a window; on
  // Windows it is ended by force).
  EXPECT_FALSE(processAlive(pid));
  // The agent saw the disconnect request from the launcher, before the end
  // it was asked for.
  const std::string log = readAll(a.log);
  const auto disconnect = log.find("disconnect request from 127.0.0.1:");
  EXPECT_NE(disconnect, std::string::npos) << log;
  if (!platform::Process::kPoliteEndNeedsWindow) {
    const auto terminated = log.find("received terminated, stopping hysteria and exiting");
    EXPECT_NE(terminated, std::string::npos) << log;
    EXPECT_LT(disconnect, terminated) << log;
  }
  EXPECT_FALSE(agentAddressOpen());
  platform::ProcessGuard none;
  a.stop(none);  // nothing to stop is no error
}

TEST(AgentSupervision, ClearsAStaleAgentBeforeStarting) {
  // Where the system's taskkill cannot end process trees, the stand-in does.
  const testkit::TreeKillStandIn treeKill;
  AgentDir a;
  // An earlier agent of the same image name, from another folder, on the address.
  TempDir other;
  copyProgram(testBin("orv-agent"), other.path / a.name);
  platform::ProcessSpec spec;
  spec.program = platform::utf8Path(other.path / a.name);
  spec.env = platform::withEnvironment(platform::environment(), {"ORV_AGENT_LISTEN=127.0.0.1:1081",
                                                       "ORV_AGENT_DATA=" + other.str("data")});
  spec.out = platform::Stdio::null;
  spec.err = platform::Stdio::null;
  auto stale = platform::Process::start(spec);
  ASSERT_TRUE(stale.ok()) << stale.error().message();
  platform::ProcessGuard staleGuard(std::move(stale.value()));
  ASSERT_TRUE(eventually(agentAddressOpen, 10s));

  // An agent ended by force goes on answering on its address for a moment
  // after the clean-up has returned (a crashed run's agent did in three of
  // six starts); here it answers for 600 ms more every time.
  const auto savedCleanup = a.launcher.ops.agentProcessCleanupFn;
  const auto savedProbe = a.launcher.ops.portListeningFunc;
  std::optional<std::chrono::steady_clock::time_point> cleanedAt;
  a.launcher.ops.agentProcessCleanupFn = [&](const std::string& image) {
    Error err = savedCleanup(image);
    cleanedAt = std::chrono::steady_clock::now();
    return err;
  };
  a.launcher.ops.portListeningFunc = [&](const std::string& addr, std::chrono::milliseconds timeout) {
    if (cleanedAt && std::chrono::steady_clock::now() - *cleanedAt < 600ms) return true;
    return savedProbe(addr, timeout);
  };
  const auto t0 = std::chrono::steady_clock::now();
  platform::ProcessGuard cmd = a.start();
  const auto took = std::chrono::steady_clock::now() - t0;
  AgentStopper owner{a.launcher, cmd};
  ASSERT_TRUE(cmd.has());
  ASSERT_TRUE(cleanedAt.has_value());
  std::printf("start with a stale agent going down: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The going-down agent is not taken for a stranger that stays, so the
  // start never waits for its own healthy agent to end (an 8 s wait).
  EXPECT_LT(took, 6s);
  auto staleEnd = staleGuard->waitFor(5s);
  ASSERT_TRUE(staleEnd.has_value());
  EXPECT_EQ(staleEnd->describe(), platform::forcedEndDescription());
  expectLines(a.lines(), {R"(stale process on 127\.0\.0\.1:1081; cleaning up before starting our own agent)",
                          R"(started orv-agent pid=\d+)", R"(orv-agent listening on 127\.0\.0\.1:1081)"});
  a.stop(cmd);
  EXPECT_FALSE(agentAddressOpen());
}

// Something that is not an agent keeps the address: our agent cannot bind
// and ends; the start must not be taken for a success, and the stranger
// never receives /disconnect.
// A program that is not an agent holding 127.0.0.1:1081 exclusively: it
// accepts every connection at once (so every probe finds it) and counts the
// disconnect requests it receives.
class Stranger {
 public:
  Stranger() : acceptor_(io_) {
    // No address reuse: the address is held as an agent would hold it.
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), 1081);
    boost::system::error_code ec;
    acceptor_.open(at.protocol(), ec);
    // As any server would: the earlier tests' connections to this address
    // may still linger in TIME_WAIT.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(64, ec);
    ok_ = !ec;
    if (ok_) {
      acceptNext();
      thread_ = std::thread([this] { io_.run(); });
    }
  }
  ~Stranger() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::atomic<int> disconnects{0};

 private:
  // Each connection: what arrives within 100 ms is read once, a disconnect
  // request is answered, then the connection is closed.
  void acceptNext() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket accepted) {
      if (ec) return;
      auto conn = std::make_shared<asio::ip::tcp::socket>(std::move(accepted));
      auto buf = std::make_shared<std::array<char, 512>>();
      auto timer = std::make_shared<asio::steady_timer>(io_, 100ms);
      timer->async_wait([conn](boost::system::error_code e) {
        if (!e) conn->close(e);
      });
      conn->async_read_some(asio::buffer(*buf), [this, conn, buf, timer](boost::system::error_code e, size_t n) {
        timer->cancel();
        if (!e && std::string_view(buf->data(), n).rfind("POST /disconnect", 0) == 0) {
          ++disconnects;
          static constexpr std::string_view reply =
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
          asio::write(*conn, asio::buffer(reply), e);
        }
        conn->close(e);
      });
      acceptNext();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  bool ok_ = false;
  std::thread thread_;
};

// Something that is not an agent keeps the address: our agent cannot bind
// and ends; the start must not be taken for a success, and the stranger
// never receives /disconnect.
TEST(AgentSupervision, AStrangerOnTheAddressIsNotTakenForTheAgent) {
  // The clean-up by image name finds nothing to end (where the system's
  // taskkill cannot end process trees, the stand-in answers for it).
  const testkit::TreeKillStandIn treeKill;
  Stranger stranger;
  ASSERT_TRUE(stranger.ok());
  ASSERT_TRUE(eventually(agentAddressOpen, 5s));

  AgentDir a;
  platform::ProcessGuard cmd = a.start();
  EXPECT_FALSE(cmd.has());
  a.stop(cmd);
  auto lines = a.lines();
  expectLines(lines, {R"(stale process on 127\.0\.0\.1:1081; cleaning up before starting our own agent)",
                      R"(started orv-agent pid=\d+)", R"(orv-agent exited: exit status \d+)"});
  EXPECT_FALSE(processAlive(numberAfter(lines, "started orv-agent pid=")));
  EXPECT_EQ(stranger.disconnects.load(), 0);
  EXPECT_TRUE(agentAddressOpen());  // the stranger is still there, untouched
}

struct FailedStartCase {
  std::string name;
  std::string program;  // copied in as the agent; empty: no agent file
  unsigned mode;
  std::vector<std::string> lines;
};

TEST(AgentSupervision, FailedStartsLeaveNothingRunning) {
  std::vector<FailedStartCase> cases = {
      {"missing", "", 0755, {R"(orv-agent missing: .*[/\\]bin[/\\]orv-agent-[0-9a-f]+)" + exePattern()}},
      {"never listens", testBin("orv-test-sleeper"), 0755,
       {R"(started orv-agent pid=\d+)", R"(orv-agent did not open 127\.0\.0\.1:1081 in time)"}},
  };
  if (testkit::fileModesKept()) {
    cases.push_back({"not executable", testBin("orv-agent"), 0644,
                     {R"(failed to start orv-agent: fork/exec .*orv-agent-[0-9a-f]+: )" +
                      platform::osErrorText(platform::OsError::accessDenied)}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDir a(c.program);
    if (!c.program.empty()) fs::permissions(a.agent, fs::perms(c.mode));
    platform::ProcessGuard cmd = a.start();
    EXPECT_FALSE(cmd.has());
    a.stop(cmd);
    auto lines = a.lines();
    expectLines(lines, c.lines);
    const int pid = numberAfter(lines, "started orv-agent pid=");
    if (pid > 0) {
      EXPECT_FALSE(processAlive(pid));
    }
  }
}

// An agent that neither ends after /disconnect nor on the polite end is
// ended by force once its 2 s have passed. The sleeper stands in for it, and
// the listener check is answered for it.
TEST(AgentSupervision, AnAgentThatIgnoresThePoliteEndIsForcedAfterTwoSeconds) {
  ASSERT_FALSE(agentAddressOpen());
  AgentDir a(testBin("orv-test-sleeper"));
  const auto savedFactory = a.launcher.ops.commandFactory;
  int probes = 0;
  a.launcher.ops.commandFactory = [&](const std::string& program, const std::vector<std::string>&) {
    return savedFactory(program, {"--ignore-term"});
  };
  a.launcher.ops.portListeningFunc = [&](const std::string&, std::chrono::milliseconds) { return ++probes > 1; };
  platform::ProcessGuard cmd = a.start();
  ASSERT_TRUE(cmd.has());
  AgentStopper owner{a.launcher, cmd};
  const int pid = cmd->pid();
  // It writes this line once it has set up its signal handling (a loaded
  // machine can take longer than any fixed pause to get there).
  ASSERT_TRUE(eventually([&] { return readAll(a.log).find("sleeper on stderr") != std::string::npos; }, 20s));
  const auto t0 = std::chrono::steady_clock::now();
  a.stop(cmd);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(cmd.has());
  EXPECT_FALSE(processAlive(pid));
}

TEST(AgentSupervision, WaitForPortMakesOneAttemptOnAClosedAddress) {
  ASSERT_FALSE(agentAddressOpen());
  EXPECT_FALSE(platform::waitForPort("127.0.0.1:1081", 250ms));
  EXPECT_FALSE(platform::waitForPort("127.0.0.1:1081", 0ms));
  // The attempts themselves, through a dial that counts them: exactly one
  // within 250 ms, none without time, each with 300 ms to connect, and no
  // more once one has succeeded.
  struct Case {
    std::string name;
    std::chrono::milliseconds timeout;
    int succeedsAt;  // the attempt that connects; 0: none does
    bool want;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"closed, 250 ms", 250ms, 0, false, 1},
      {"closed, no time", 0ms, 0, false, 0},
      {"open at the third attempt", 10s, 3, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    const bool got = platform::waitForPort("127.0.0.1:1081", c.timeout, [&](const std::string& addr, std::chrono::milliseconds limit) {
      EXPECT_EQ(addr, "127.0.0.1:1081");
      EXPECT_EQ(limit, 300ms);
      return ++attempts == c.succeedsAt;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(attempts, c.attempts);
  }
  TestServer open;
  open.start();
  const std::string url = open.url("");
  const std::string addr = url.substr(std::string("http://").size());
  EXPECT_TRUE(platform::waitForPort(addr, 250ms));
}

}  // namespace
}  // namespace orv::launcher::testing
