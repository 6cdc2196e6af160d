// The orv-proxy program as a process: usage and exit statuses, fatal start
// conditions, start lines, and a client chained to a server relaying bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "../../unit/proxy/proxy_test_util.hpp"
#include "dns_responder.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/resources.hpp"
#include "testkit.hpp"

namespace orv::proxy {
namespace {

using testing::bytes;

const std::string kProxy = testkit::testProgram("orv-proxy");

struct Run {
  int code = -1;
  std::string output;  // standard output and error together
};

platform::ProcessSpec spec(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
  platform::ProcessSpec s;
  s.program = kProxy;
  s.args = std::move(args);
  auto env = platform::environment();
  std::erase_if(env, [](const std::string& e) { return e.rfind("ORV_PROXY_PASS=", 0) == 0; });
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  s.env = env;
  s.out = platform::Stdio::capture;
  s.err = platform::Stdio::capture;
  return s;
}

// Runs orv-proxy with arguments that make it end by itself.
Run runToEnd(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
  auto p = platform::Process::start(spec(std::move(args), std::move(extraEnv)));
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return {};
  Run r;
  platform::ProcessGuard proc(std::move(*p));
  // The output ends when the program does: one that does not end by itself
  // in time is ended, so the read below always returns.
  std::thread watchdog([&] {
    if (!proc->waitFor(std::chrono::seconds(60))) (void)proc->kill();
  });
  auto out = proc->readOutput();
  watchdog.join();
  if (out.ok()) r.output = *out;
  auto st = proc->waitFor(std::chrono::seconds(30));
  if (st) r.code = st->signal != 0 ? -st->signal : st->code;
  return r;
}

using testkit::freeLoopbackPort;

bool waitForListener(const std::string& addr) {
  return testkit::eventually([&] { return platform::tcpAccepts(addr, std::chrono::milliseconds(200)); },
                             std::chrono::seconds(20), std::chrono::milliseconds(50));
}

// A connection to "127.0.0.1:PORT" that has just been greeted with `offer`
// and got `selection` back.
std::unique_ptr<tcp::socket> greeted(asio::io_context& io, const std::string& addr, const std::string& offer,
                                     const std::string& selection) {
  auto s = std::make_unique<tcp::socket>(io);
  s->connect(testing::loopback(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))));
  asio::write(*s, asio::buffer(offer));
  EXPECT_EQ(testing::readExactly(*s, 2), selection);
  return s;
}

// A long-running orv-proxy, killed (and waited for) when the test ends.
struct Running {
  Running(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    auto p = platform::Process::start(spec(std::move(args), std::move(extraEnv)));
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (p.ok()) proc.emplace(std::move(*p));
  }
  ~Running() { stop(); }
  std::string stop() {
    if (!proc) return output;
    proc->kill();
    auto out = proc->readOutput();
    if (out.ok()) output = *out;
    (void)proc->waitFor(std::chrono::seconds(30));
    proc.reset();
    return output;
  }
  std::optional<platform::Process> proc;
  std::string output;
};

const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The lines of `out` without their time stamps; every line must carry one.
std::vector<std::string> logLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    const auto nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return lines;
}

TEST(ProxyProcessTest, HelpPrintsUsageAndExitsZero) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    const auto r = runToEnd({flag});
    EXPECT_EQ(r.code, 0) << flag;
    EXPECT_NE(r.output.find("-upstream string"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(default \"server\")"), std::string::npos) << r.output;
  }
}

struct BadStart {
  const char* name;
  // The case's name, in GoogleTest's messages too (not the struct's bytes).
  friend void PrintTo(const BadStart& c, std::ostream* os) { *os << c.name; }
  std::vector<std::string> args;
  std::vector<std::string> env;
  int code;
  std::string message;  // a whole log line (1) or the first line of the output (2)
};

class BadStartTest : public ::testing::TestWithParam<BadStart> {};

TEST_P(BadStartTest, ExitsWithStatus) {
  const auto& c = GetParam();
  const auto r = runToEnd(c.args, c.env);
  EXPECT_EQ(r.code, c.code) << r.output;
  if (c.code == 1) {
    EXPECT_EQ(logLines(r.output), std::vector<std::string>{c.message});
  } else {
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.message);
    EXPECT_NE(r.output.find("Usage of"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadStartTest,
    ::testing::Values(
        BadStart{"UnknownMode", {"-mode", "Server"}, {}, 1, "unknown -mode \"Server\" (want server|client)"},
        BadStart{"QuotedMode", {"-mode", "a\"b"}, {}, 1, "unknown -mode \"a\\\"b\" (want server|client)"},
        BadStart{"ClientWithoutUpstream", {"-mode", "client"}, {}, 1, "client mode requires -upstream host:port"},
        BadStart{"UnknownFlag", {"-bogus"}, {}, 2, "flag provided but not defined: -bogus"},
        BadStart{"MissingValue", {"-listen"}, {}, 2, "flag needs an argument: -listen"},
        BadStart{"LongUser", {"-user", std::string(300, 'x')}, {}, 2,
                 "invalid value for flag -user: longer than 255 bytes"},
        BadStart{"BadDialTimeout", {"-dial-timeout", "soon"}, {}, 2,
                 "invalid value \"soon\" for flag -dial-timeout: want a duration from 1ms to 24h, such as 30s or 1500ms"},
        BadStart{"LongEnvPassword", {"-user", "u"}, {"ORV_PROXY_PASS=" + std::string(256, 'p')}, 2,
                 "invalid value for flag -pass (or ORV_PROXY_PASS): longer than 255 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyProcessTest, ListenFailureExitsOne) {
  asio::io_context io;
  tcp::acceptor busy(io, testing::loopback(0));
  const std::string addr = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  const auto r = runToEnd({"-listen", addr});
  EXPECT_EQ(r.code, 1);
  // The system's reason, in its own words: the address in use, or (Windows,
  // where the holder may have it exclusively) access denied.
  const auto lines = logLines(r.output);
  const std::string prefix = "listen " + addr + ": listen tcp " + addr + ": bind: ";
  const std::vector<std::string> inUse = {prefix + error_code(asio::error::address_in_use).message()};
  const std::vector<std::string> denied = {prefix + error_code(asio::error::access_denied).message()};
  EXPECT_TRUE(lines == inUse || lines == denied) << r.output;
}

TEST(ProxyProcessTest, ClientChainedToServerRelays) {
  testing::TestServer echo(testing::echoHandler);
  const std::string serverAddr = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  const std::string clientAddr = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  // The password comes from the environment in both programs.
  Running server({"-listen", serverAddr, "-user", "vps"}, {"ORV_PROXY_PASS=hunter2"});
  Running client({"-mode", "client", "-listen", clientAddr, "-upstream", serverAddr, "-user", "vps"},
                 {"ORV_PROXY_PASS=hunter2"});
  ASSERT_TRUE(waitForListener(serverAddr));
  ASSERT_TRUE(waitForListener(clientAddr));

  asio::io_context io;
  auto conn = greeted(io, clientAddr, bytes({5, 1, 0}), bytes({5, 0}));
  tcp::socket& prog = *conn;
  asio::write(prog, asio::buffer(bytes({5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF})));
  EXPECT_EQ(testing::readExactly(prog, 10), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  const std::string msg(200000, 'm');
  asio::write(prog, asio::buffer(msg));
  EXPECT_EQ(testing::readExactly(prog, msg.size()), msg);
  prog.close();

  const auto serverOut = server.stop();
  const auto clientOut = client.stop();
  EXPECT_EQ(logLines(serverOut),
            std::vector<std::string>{"orv-proxy server on " + serverAddr + " (auth=true) \u2014 egress = this host's IP"});
  EXPECT_EQ(logLines(clientOut), std::vector<std::string>{"orv-proxy client on " + clientAddr + " \u2192 upstream " +
                                                         serverAddr + " (auth=true)"});
  EXPECT_EQ(serverOut.find("hunter2"), std::string::npos);
}

TEST(ProxyProcessTest, WrongPasswordIsLoggedWithoutThePassword) {
  const std::string serverAddr = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  Running server({"-listen", serverAddr, "-user", "vps", "-pass", "right"});
  ASSERT_TRUE(waitForListener(serverAddr));
  asio::io_context io;
  auto conn = greeted(io, serverAddr, bytes({5, 1, 2}), bytes({5, 2}));
  tcp::socket& prog = *conn;
  asio::write(prog, asio::buffer(bytes({1, 3, 'v', 'p', 's', 5, 'w', 'r', 'o', 'n', 'g'})));
  EXPECT_EQ(testing::readAll(prog), bytes({1, 1}));
  const auto lines = logLines(server.stop());
  EXPECT_EQ(lines, (std::vector<std::string>{"orv-proxy server on " + serverAddr +
                                                 " (auth=true) \u2014 egress = this host's IP",
                                             "server: auth failed for user vps"}));
}

TEST(ProxyProcessTest, ServerWithoutCredentialsShowsAuthFalse) {
  const std::string serverAddr = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  Running server({"-listen=" + serverAddr});
  ASSERT_TRUE(waitForListener(serverAddr));
  // A served greeting means the start line was written before it.
  asio::io_context io;
  greeted(io, serverAddr, bytes({5, 1, 0}), bytes({5, 0}));
  EXPECT_EQ(logLines(server.stop()),
            std::vector<std::string>{"orv-proxy server on " + serverAddr + " (auth=false) \u2014 egress = this host's IP"});
}

// A relay whose descriptors have run out keeps carrying the data of the
// connections it holds (without pipes), pauses its accept loop instead of
// spinning, says so once, and serves new clients once descriptors are free.
TEST(ProxyProcessTest, RelaysCarryDataWhenDescriptorsRunOut) {
  if (platform::openFileLimit() == 0) GTEST_SKIP() << "this system places no limit on a process's descriptors";
  testing::TestServer echo(testing::echoHandler);
  testkit::TempDir dir;
  const std::string logFile = dir.str("proxy.log");
  platform::ProcessSpec s;
  s.program = testkit::testProgram("orv-test-lowfd-proxy");
  s.args = {"96"};
  s.out = platform::Stdio::appendFile;
  s.outFile = logFile;
  s.err = platform::Stdio::appendFile;
  s.errFile = logFile;
  auto started = platform::Process::start(s);
  ASSERT_TRUE(started.ok()) << started.error().message();
  platform::ProcessGuard proxy(std::move(*started));
  uint16_t port = 0;
  ASSERT_TRUE(testkit::eventually([&] {
    const auto text = testkit::readAll(logFile);
    const auto at = text.find("listening on 127.0.0.1:");
    if (at == std::string::npos) return false;
    port = static_cast<uint16_t>(std::stoi(text.substr(at + 23)));
    return true;
  })) << testkit::readAll(logFile);

  asio::io_context io;
  const std::string granted = bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  auto relay = [&] {
    auto c = std::make_unique<tcp::socket>(io);
    c->connect(testing::loopback(port));
    asio::write(*c, asio::buffer(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF})));
    EXPECT_EQ(testing::readWithin(io, *c, granted.size()), granted);
    return c;
  };
  std::vector<std::unique_ptr<tcp::socket>> relays;
  for (int i = 0; i < 16; ++i) relays.push_back(relay());

  // Connections that never greet take every descriptor left; the rest wait
  // in the listen queue.
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(io);
    idle.back().connect(testing::loopback(port));
  }
  const std::string kOut = "accept: Too many open files";
  ASSERT_TRUE(testkit::eventually([&] { return testkit::readAll(logFile).find(kOut) != std::string::npos; }))
      << testkit::readAll(logFile);

  for (size_t i = 0; i < relays.size(); ++i) {
    const std::string msg = "relay " + std::to_string(i) + " still carries data";
    asio::write(*relays[i], asio::buffer(msg));
    EXPECT_EQ(testing::readWithin(io, *relays[i], msg.size()), msg) << i;
  }
  // Time for a spinning loop to show itself: the pause repeats, the line not.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto countLines = [&] {
    const auto text = testkit::readAll(logFile);
    size_t n = 0;
    for (size_t at = text.find(kOut); at != std::string::npos; at = text.find(kOut, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(countLines(), 1u) << testkit::readAll(logFile);

  idle.clear();
  auto fresh = relay();
  asio::write(*fresh, asio::buffer(std::string("served again")));
  EXPECT_EQ(testing::readWithin(io, *fresh, 12), "served again");
}

// -handshakes-per-source reaches the relay: with 1, an address holding one
// handshake has its next connection closed, and the log says so.
TEST(ProxyProcessTest, HandshakesPerSourceOptionClosesTheNextConnection) {
  const std::string serverAddr = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  Running server({"-listen", serverAddr, "-user", "vps", "-pass", "pw", "-handshakes-per-source", "1"});
  ASSERT_TRUE(waitForListener(serverAddr));
  asio::io_context io;
  const auto port = static_cast<uint16_t>(std::stoi(serverAddr.substr(serverAddr.rfind(':') + 1)));
  auto offer = [&] {
    auto c = std::make_unique<tcp::socket>(io);
    c->connect(testing::loopback(port));
    error_code ec;  // the relay may have closed it already
    asio::write(*c, asio::buffer(bytes({5, 1, 2})), ec);
    return c;
  };
  // The listener check above was a handshake of its own, ending about now.
  std::unique_ptr<tcp::socket> held;
  ASSERT_TRUE(testkit::eventually([&] {
    held = offer();
    return testing::readWithin(io, *held, 2) == bytes({5, 2});
  }));
  auto next = offer();
  EXPECT_EQ(testing::readWithin(io, *next, 2), "");
  const auto lines = logLines(server.stop());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "server: 127.0.0.1 holds 1 handshakes not yet authenticated; its new connections are closed"),
            lines.end())
      << server.output;
}

// Starts orv-test-lowfd-proxy with `args`, its output in `logFile`; the
// port it serves on, 0 if it never said.
uint16_t startLowFdProxy(std::optional<platform::ProcessGuard>& proxy, const std::vector<std::string>& args,
                         const std::string& logFile) {
  platform::ProcessSpec s;
  s.program = testkit::testProgram("orv-test-lowfd-proxy");
  s.args = args;
  s.out = platform::Stdio::appendFile;
  s.outFile = logFile;
  s.err = platform::Stdio::appendFile;
  s.errFile = logFile;
  auto started = platform::Process::start(s);
  EXPECT_TRUE(started.ok()) << started.error().message();
  if (!started.ok()) return 0;
  proxy.emplace(std::move(*started));
  uint16_t port = 0;
  EXPECT_TRUE(testkit::eventually([&] {
    const auto text = testkit::readAll(logFile);
    const auto at = text.find("listening on 127.0.0.1:");
    if (at == std::string::npos) return false;
    port = static_cast<uint16_t>(std::stoi(text.substr(at + 23)));
    return true;
  })) << testkit::readAll(logFile);
  return port;
}

// CONNECTs to a name of 25 addresses that never answer, more of them than a
// relay holding a descriptor for every address could keep within its
// descriptor limit: the relay never runs out, and programs asking for a
// target that answers are relayed all the while the flood lasts.
TEST(ProxyProcessTest, FloodOfUnansweredNamesLeavesRoomForOthers) {
  if (platform::openFileLimit() == 0) GTEST_SKIP() << "this system places no limit on a process's descriptors";
  asio::io_context holeIo;
  tcp::acceptor portHolder(holeIo, tcp::endpoint(asio::ip::make_address("127.0.0.100"), 0));
  const uint16_t holePort = portHolder.local_endpoint().port();
  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<testing::BlackHole>> holes;
  for (int i = 0; i < 25; ++i) {
    addresses.push_back("127.0.2." + std::to_string(i + 1));
    holes.push_back(std::make_unique<testing::BlackHole>(holeIo, addresses.back(), holePort));
  }
  if (!holes.front()->holds()) {
    GTEST_SKIP() << "this system refuses a connection to a full listener instead of leaving it unanswered";
  }
  testsupport::DnsResponder dns;
  dns.set("holes.test", addresses);
  testing::TestServer echo(testing::echoHandler);

  testkit::TempDir dir;
  const std::string logFile = dir.str("proxy.log");
  std::optional<platform::ProcessGuard> proxy;
  // 40 programs with 26 descriptors each would need 1,040.
  const uint16_t port = startLowFdProxy(proxy, {"200", dns.address(), "3000"}, logFile);
  ASSERT_NE(port, 0);

  asio::io_context io;
  const std::string granted = bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  const std::string refused = bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
  std::vector<std::unique_ptr<tcp::socket>> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<tcp::socket>(io));
    flood.back()->connect(testing::loopback(port));
    std::string req = bytes({5, 1, 0, 5, 1, 0, 3, 10});
    req += "holes.test";
    req += bytes({holePort >> 8, holePort & 0xFF});
    asio::write(*flood.back(), asio::buffer(req));
  }
  auto floodAnswered = [&] {
    for (auto& f : flood) {
      error_code ec;
      if (f->available(ec) < refused.size() && !ec) return false;
    }
    return true;
  };
  // Programs one after another, until every CONNECT of the flood has its answer.
  int served = 0;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!floodAnswered() && std::chrono::steady_clock::now() < bound) {
    tcp::socket c(io);
    c.connect(testing::loopback(port));
    asio::write(c, asio::buffer(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF})));
    ASSERT_EQ(testing::readWithin(io, c, granted.size()), granted) << "program " << served << " while the flood lasts\n"
                                                                   << testkit::readAll(logFile);
    const std::string msg = "beside the flood " + std::to_string(served);
    asio::write(c, asio::buffer(msg));
    ASSERT_EQ(testing::readWithin(io, c, msg.size()), msg);
    ++served;
  }
  EXPECT_GT(served, 0);
  for (auto& f : flood) EXPECT_EQ(testing::readWithin(io, *f, refused.size()), refused);
  const auto text = testkit::readAll(logFile);
  EXPECT_EQ(text.find("accept: "), std::string::npos) << text;
}

// The server's -dial-timeout bounds the wait for a target that never
// answers: the program gets reply 05 after that time, not after the 15 s a
// single address may otherwise take.
TEST(ProxyProcessTest, DialTimeoutOptionBoundsAnUnansweredTarget) {
  asio::io_context holeIo;
  testing::BlackHole hole(holeIo, "127.0.1.1", 0);
  if (!hole.holds()) GTEST_SKIP() << "this system refuses a connection to a full listener instead of leaving it unanswered";
  const std::string serverAddr = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  Running server({"-listen", serverAddr, "-dial-timeout", "1s"});
  ASSERT_TRUE(waitForListener(serverAddr));
  asio::io_context io;
  auto conn = greeted(io, serverAddr, bytes({5, 1, 0}), bytes({5, 0}));
  const uint16_t port = hole.port();
  asio::write(*conn, asio::buffer(bytes({5, 1, 0, 1, 127, 0, 1, 1, port >> 8, port & 0xFF})));
  // Ten times the limit.
  EXPECT_EQ(testing::readWithin(io, *conn, 10, std::chrono::seconds(10)), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
  const std::string target = "127.0.1.1:" + std::to_string(port);
  EXPECT_EQ(logLines(server.stop()),
            (std::vector<std::string>{"orv-proxy server on " + serverAddr + " (auth=false) \u2014 egress = this host's IP",
                                      "server: dial \"" + target + "\" failed: dial tcp " + target + ": i/o timeout"}));
}

}  // namespace
}  // namespace orv::proxy
