// Both modes end to end in one process: a real ProxyServer on 127.0.0.1:0,
// programs speaking SOCKS5 over real sockets, targets and upstreams that are
// small servers of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "proxy/relay.hpp"
#include "proxy/resolver.hpp"
#include "proxy/server.hpp"
#include "proxy/tcp.hpp"
#include "proxy_test_util.hpp"

namespace orv::proxy {
namespace {

using testing::bytes;
using testing::refusedText;
using testing::LogCapture;
using testing::TestServer;

const std::string kReplyOk = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kReplyFailed = bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kReplyUnsupported = bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});

std::string ipv4Request(uint16_t port, uint8_t cmd = 1) {
  return bytes({5, cmd, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF});
}

std::string nameRequest(const std::string& name, uint16_t port) {
  std::string s = bytes({5, 1, 0, 3, static_cast<int>(name.size())});
  s += name;
  s += bytes({port >> 8, port & 0xFF});
  return s;
}

std::string authBytes(const std::string& user, const std::string& pass) {
  std::string s = bytes({1, static_cast<int>(user.size())});
  s += user;
  s.push_back(static_cast<char>(pass.size()));
  s += pass;
  return s;
}

std::unique_ptr<ProxyServer> startProxy(ProxySettings s) {
  if (s.listen.empty()) s.listen = "127.0.0.1:0";
  auto srv = ProxyServer::start(std::move(s));
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

// A blocking local program talking to the proxy.
struct Program {
  explicit Program(const ProxyServer& proxy) : sock(io) { sock.connect(testing::loopback(proxy.port())); }
  // From the loopback address `from` (127.0.0.0/8).
  Program(const ProxyServer& proxy, const char* from) : sock(io) {
    sock.open(tcp::v4());
    sock.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    sock.connect(testing::loopback(proxy.port()));
  }
  void send(const std::string& b) { asio::write(sock, asio::buffer(b)); }
  std::string read(size_t n) { return testing::readExactly(sock, n); }
  std::string rest() { return testing::readAll(sock); }
  // Greeting without authentication and a CONNECT; returns the reply.
  std::string connectNoAuth(const std::string& request) {
    send(bytes({5, 1, 0}));
    EXPECT_EQ(read(2), bytes({5, 0}));
    send(request);
    return read(10);
  }
  asio::io_context io;
  tcp::socket sock;
};

// A client that exchanges one message through an established CONNECT.
void expectEcho(Program& p, const std::string& msg) {
  p.send(msg);
  EXPECT_EQ(p.read(msg.size()), msg);
}

// Runs with the relay splicing (where the system can) and copying through
// user space.
class RelayKind : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<ProxyServer> startRelay() {
    ProxySettings s;
    s.splice = GetParam();
    return startProxy(s);
  }
};

TEST(ServerModeTest, RelaysToTargetWithoutAuth) {
  TestServer echo(testing::echoHandler);
  auto proxy = startProxy({});
  Program p(*proxy);
  EXPECT_EQ(p.connectNoAuth(ipv4Request(echo.port())), kReplyOk);
  expectEcho(p, "hello through the relay");
}

// A connect that gets no answer ends with "i/o timeout" once its limit has
// passed, and the socket is usable again for a connect that does succeed. A
// listener whose backlog is full drops further handshakes, so a connect to it
// hangs.
TEST(DialTest, ConnectGivesUpAfterItsLimit) {
  asio::io_context io;
  tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  // These connects fill the backlog; their loop never runs, so nothing
  // waits for them.
  asio::io_context idle;
  std::vector<tcp::socket> queued;
  for (int i = 0; i < 3; ++i) {
    queued.emplace_back(idle);
    queued.back().async_connect(full.local_endpoint(), [](const error_code&) {});
  }
  const auto addr = "127.0.0.1:" + std::to_string(full.local_endpoint().port());
  const auto started = std::chrono::steady_clock::now();
  auto hung = testing::runAwaitable(io, dialHostPort(addr, std::chrono::milliseconds(300)));
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().message(), "dial tcp " + addr + ": i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  TestServer echo(testing::echoHandler);
  auto fine = testing::runAwaitable(io, dialHostPort("127.0.0.1:" + std::to_string(echo.port()), std::chrono::seconds(5)));
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  asio::write(*fine, asio::buffer(std::string("ping")));
  EXPECT_EQ(testing::readExactly(*fine, 4), "ping");
}

// Some clients send the request and their first data without waiting for
// the answers; those bytes must reach the target, in both modes.
TEST(ServerModeTest, DataSentBeforeTheReplyReachesTheTarget) {
  TestServer echo(testing::echoHandler);
  auto server = startProxy({});
  ProxySettings c;
  c.mode = ProxyMode::client;
  c.upstream = server->address();
  auto client = startProxy(c);
  for (ProxyServer* entry : {server.get(), client.get()}) {
    Program p(*entry);
    p.send(bytes({5, 1, 0}) + ipv4Request(echo.port()) + "early");
    EXPECT_EQ(p.read(2), bytes({5, 0}));
    EXPECT_EQ(p.read(10), kReplyOk);
    EXPECT_EQ(p.read(5), "early");
    expectEcho(p, " and later");
  }
}

// Where a listening socket cannot be shared between loops, one loop accepts
// and hands the connections round: they must be served all the same.
TEST(ServerModeTest, ConnectionsHandedRoundFromOneAcceptor) {
  TestServer echo(testing::echoHandler);
  ProxySettings s;
  s.threads = 3;
  s.shareListener = false;
  auto proxy = startProxy(s);
  std::vector<std::unique_ptr<Program>> programs;
  for (int i = 0; i < 6; ++i) {
    programs.push_back(std::make_unique<Program>(*proxy));
    EXPECT_EQ(programs.back()->connectNoAuth(ipv4Request(echo.port())), kReplyOk);
  }
  for (auto& p : programs) expectEcho(*p, "handed round");
}

TEST(ServerModeTest, UserWithEmptyPasswordAcceptsEmptyPassword) {
  TestServer echo(testing::echoHandler);
  ProxySettings s;
  s.user = "carol";
  auto proxy = startProxy(s);
  Program p(*proxy);
  p.send(bytes({5, 1, 2}));
  EXPECT_EQ(p.read(2), bytes({5, 2}));
  p.send(authBytes("carol", ""));
  EXPECT_EQ(p.read(2), bytes({1, 0}));
  p.send(ipv4Request(echo.port()));
  EXPECT_EQ(p.read(10), kReplyOk);
  expectEcho(p, "x");
}

TEST(ServerModeTest, AuthFailuresAndSilentEnds) {
  LogCapture log;
  ProxySettings s;
  s.user = "alice";
  s.pass = "wonderland";
  s.threads = 1;
  auto proxy = startProxy(s);
  {
    // Offering only "no authentication" is refused without a log line.
    Program p(*proxy);
    p.send(bytes({5, 1, 0}));
    EXPECT_EQ(p.rest(), bytes({5, 0xFF}));
  }
  {
    // Leaving in the middle of the sub-negotiation is a plain end: not logged.
    Program p(*proxy);
    p.send(bytes({5, 1, 2}));
    EXPECT_EQ(p.read(2), bytes({5, 2}));
  }
  {
    Program p(*proxy);
    p.send(bytes({5, 1, 2}));
    EXPECT_EQ(p.read(2), bytes({5, 2}));
    p.send(authBytes("alice", "wonderlan"));
    EXPECT_EQ(p.rest(), bytes({1, 1}));
  }
  proxy->stop();
  EXPECT_EQ(log.messages(), "server: auth failed for user alice\n");
}

TEST(ServerModeTest, ClientChosenBytesCannotStartLogLines) {
  LogCapture log;
  ProxySettings s;
  s.user = "alice";
  s.pass = "pw";
  auto proxy = startProxy(s);
  Program p(*proxy);
  p.send(bytes({5, 1, 2}));
  EXPECT_EQ(p.read(2), bytes({5, 2}));
  p.send(authBytes("x\n2026/01/01 00:00:00 forged", "pw"));
  EXPECT_EQ(p.rest(), bytes({1, 1}));
  proxy->stop();
  EXPECT_EQ(log.messages(), "server: auth failed for user x\\x0a2026/01/01 00:00:00 forged\n");
}

TEST(ServerModeTest, UnsupportedCommandGetsReply07) {
  LogCapture log;
  auto proxy = startProxy({});
  Program p(*proxy);
  p.send(bytes({5, 1, 0}));
  EXPECT_EQ(p.read(2), bytes({5, 0}));
  p.send(ipv4Request(53, 3));  // UDP ASSOCIATE
  EXPECT_EQ(p.rest(), kReplyUnsupported);
  proxy->stop();
  EXPECT_EQ(log.messages(), "");
}

TEST(ServerModeTest, UnreachableTargetGetsReply05AndIsLogged) {
  LogCapture log;
  uint16_t closedPort;
  {
    TestServer gone([](tcp::socket&) {});
    closedPort = gone.port();
  }
  auto proxy = startProxy({});
  Program p(*proxy);
  EXPECT_EQ(p.connectNoAuth(ipv4Request(closedPort)), kReplyFailed);
  EXPECT_EQ(p.rest(), "");
  proxy->stop();
  const std::string addr = "127.0.0.1:" + std::to_string(closedPort);
  EXPECT_EQ(log.messages(),
            "server: dial \"" + addr + "\" failed: dial tcp " + addr + ": connect: " + refusedText() + "\n");
}

// The address parser stops at a NUL, so "127.0.0.1\0evil" would reach the
// literal; such a name is refused like any other unusable one.
TEST(ServerModeTest, TargetNameWithNulIsRefused) {
  LogCapture log;
  std::atomic<int> accepted{0};
  TestServer target([&](tcp::socket&) { ++accepted; });
  auto proxy = startProxy({});
  for (const auto& name : {std::string("127.0.0.1\0evil", 14), std::string("localhost\0", 10)}) {
    Program p(*proxy);
    EXPECT_EQ(p.connectNoAuth(nameRequest(name, target.port())), kReplyFailed);
    EXPECT_EQ(p.rest(), "");
  }
  proxy->stop();
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_TRUE(log.has("server: dial \"127.0.0.1\\x00evil:")) << log.messages();
}

// What the program still owes when the proxy closes: nothing when it closed
// within `limit`, else nullopt.
std::optional<std::string> restWithin(Program& p, std::chrono::milliseconds limit) {
  std::string got;
  bool closed = false;
  char buf[256];
  std::function<void()> readMore = [&] {
    p.sock.async_read_some(asio::buffer(buf), [&](const error_code& ec, size_t n) {
      got.append(buf, n);
      if (ec) {
        closed = true;
        return;
      }
      readMore();
    });
  };
  readMore();
  p.io.restart();
  p.io.run_for(limit);
  if (!closed) {
    p.sock.cancel();
    p.io.restart();
    p.io.run();
    return std::nullopt;
  }
  return got;
}

// A handshake that stalls at any step is closed once its time limit has
// passed, in both modes, and logged; a relay is not limited.
TEST(HandshakeLimitTest, StalledHandshakesAreClosedAfterTheLimit) {
  struct Stall {
    const char* name;
    ProxyMode mode;
    std::string user;
    std::string sent;      // what the program sends before it stalls
    std::string answered;  // what the proxy has answered by then
  };
  const Stall stalls[] = {
      {"nothing", ProxyMode::server, "", "", ""},
      {"half greeting", ProxyMode::server, "", bytes({5, 2}), ""},
      {"no request", ProxyMode::server, "", bytes({5, 1, 0}), bytes({5, 0})},
      {"half request", ProxyMode::server, "", bytes({5, 1, 0, 5, 1, 0, 3, 20, 'a'}), bytes({5, 0})},
      {"no credentials", ProxyMode::server, "u", bytes({5, 1, 2}), bytes({5, 2})},
      {"client mode, no request", ProxyMode::client, "", bytes({5, 1, 0}), bytes({5, 0})},
  };
  for (const auto& st : stalls) {
    SCOPED_TRACE(st.name);
    LogCapture log;
    ProxySettings s;
    s.mode = st.mode;
    s.user = st.user;
    s.pass = "p";
    s.upstream = "127.0.0.1:9";
    s.handshakeTimeout = std::chrono::milliseconds(200);
    auto proxy = startProxy(s);
    Program p(*proxy);
    if (!st.sent.empty()) p.send(st.sent);
    const auto rest = restWithin(p, std::chrono::seconds(20));
    ASSERT_TRUE(rest.has_value()) << "still open";
    EXPECT_EQ(*rest, st.answered);
    proxy->stop();
    const std::string side = st.mode == ProxyMode::server ? "server" : "client";
    const auto local = p.sock.local_endpoint();
    EXPECT_EQ(log.messages(), side + ": handshake from 127.0.0.1:" + std::to_string(local.port()) +
                                  " not complete after 200ms; closed\n");
  }
}

// One client address holds at most its share of handshakes that have not
// authenticated (without authentication: whose request is not complete);
// its next connection is closed at once, while other addresses are served.
// A handshake that authenticates (or completes) makes room.
TEST(HandshakeLimitTest, AddressHoldsAtMostItsShareOfHandshakes) {
  struct Case {
    const char* name;
    std::string user;
    std::string offer;      // the greeting
    std::string selection;  // its answer
    // What finishes the handshake (with a request, whose reply follows the
    // relay's giving back the share), and its answer.
    std::function<std::string(uint16_t echoPort)> finish;
    std::string finished;
  };
  const Case cases[] = {
      {"authentication", "u", bytes({5, 1, 2}), bytes({5, 2}),
       [](uint16_t port) { return authBytes("u", "p") + ipv4Request(port); }, bytes({1, 0}) + kReplyOk},
      {"no authentication", "", bytes({5, 1, 0}), bytes({5, 0}), [](uint16_t port) { return ipv4Request(port); },
       kReplyOk},
  };
  TestServer echo(testing::echoHandler);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ProxySettings s;
    s.user = c.user;
    s.pass = "p";
    s.handshakesPerSource = 3;
    s.threads = 2;
    // Longer than any wait here: only the share may close a handshake.
    s.handshakeTimeout = std::chrono::seconds(120);
    auto proxy = startProxy(s);
    auto greeted = [&](const char* from) {
      auto p = std::make_unique<Program>(*proxy, from);
      error_code ec;  // the relay may have closed it already
      asio::write(p->sock, asio::buffer(c.offer), ec);
      return p;
    };
    std::vector<std::unique_ptr<Program>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(greeted("127.0.0.1"));
      EXPECT_EQ(held.back()->read(2), c.selection);
    }
    {
      auto over = greeted("127.0.0.1");
      const auto rest = restWithin(*over, std::chrono::seconds(20));
      ASSERT_TRUE(rest.has_value()) << "a fourth handshake of one address is still open";
      EXPECT_EQ(*rest, "");
    }
    auto other = greeted("127.0.0.2");
    EXPECT_EQ(other->read(2), c.selection) << "another address is served";

    held.front()->send(c.finish(echo.port()));
    EXPECT_EQ(held.front()->read(c.finished.size()), c.finished);
    auto next = greeted("127.0.0.1");
    EXPECT_EQ(next->read(2), c.selection) << "room again once a handshake is through";
    proxy->stop();
    EXPECT_EQ(log.messages(),
              "server: 127.0.0.1 holds 3 handshakes not yet authenticated; its new connections are closed\n");
  }
}

TEST(HandshakeLimitTest, RelayOutlivesTheLimit) {
  TestServer echo(testing::echoHandler);
  ProxySettings s;
  s.handshakeTimeout = std::chrono::milliseconds(100);
  auto proxy = startProxy(s);
  Program p(*proxy);
  EXPECT_EQ(p.connectNoAuth(ipv4Request(echo.port())), kReplyOk);
  // Well past the limit: the relay must still be open.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  expectEcho(p, "still relaying");
}

TEST(ServerModeTest, DialFunctionReplacesTargetConnection) {
  TestServer echo(testing::echoHandler);
  std::mutex mu;
  std::vector<std::string> asked;
  ProxySettings s;
  s.dial = [&, target = echo.address()](std::string hostport) -> asio::awaitable<Result<tcp::socket>> {
    {
      std::lock_guard lock(mu);
      asked.push_back(hostport);
    }
    co_return co_await dialHostPort(target, std::chrono::seconds(5));
  };
  auto proxy = startProxy(s);
  Program p(*proxy);
  EXPECT_EQ(p.connectNoAuth(nameRequest("lookup.service.invalid", 443)), kReplyOk);
  expectEcho(p, "answered by a loopback server");
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, std::vector<std::string>{"lookup.service.invalid:443"});
}

TEST(ServerModeTest, GarbageEndsOnlyThatConnection) {
  TestServer echo(testing::echoHandler);
  auto proxy = startProxy({});
  Program busy(*proxy);
  EXPECT_EQ(busy.connectNoAuth(ipv4Request(echo.port())), kReplyOk);
  for (const auto& junk : {bytes({4, 1, 0, 80}), bytes({5, 1, 0, 5, 9, 9}), std::string("GET / HTTP/1.0\r\n\r\n"),
                           bytes({5, 1, 0, 1, 1, 2})}) {
    Program bad(*proxy);
    bad.send(junk);
    error_code ec;  // the relay may have closed already
    bad.sock.shutdown(tcp::socket::shutdown_send, ec);
    bad.rest();  // ends without hanging
  }
  expectEcho(busy, "still relaying");
}

// Client mode in front of a server-mode relay with authentication.
struct Chain {
  explicit Chain(DialFunc dial = {}, bool splice = true) {
    ProxySettings up;
    up.splice = splice;
    up.user = "user1";
    up.pass = "pa:ss";
    up.dial = std::move(dial);
    server = startProxy(up);
    ProxySettings c;
    c.mode = ProxyMode::client;
    c.upstream = server->address();
    c.user = "user1";
    c.pass = "pa:ss";
    c.splice = splice;
    client = startProxy(c);
  }
  std::unique_ptr<ProxyServer> server;
  std::unique_ptr<ProxyServer> client;
};

TEST(ClientModeTest, ChainsThroughAuthenticatedServer) {
  TestServer echo(testing::echoHandler);
  Chain chain;
  Program p(*chain.client);
  EXPECT_EQ(p.connectNoAuth(ipv4Request(echo.port())), kReplyOk);
  expectEcho(p, std::string(100000, 'z'));
}

TEST(ClientModeTest, NamesReachTheServerUnresolved) {
  TestServer echo(testing::echoHandler);
  std::mutex mu;
  std::vector<std::string> asked;
  Chain chain([&, target = echo.address()](std::string hostport) -> asio::awaitable<Result<tcp::socket>> {
    {
      std::lock_guard lock(mu);
      asked.push_back(hostport);
    }
    co_return co_await dialHostPort(target, std::chrono::seconds(5));
  });
  Program p(*chain.client);
  EXPECT_EQ(p.connectNoAuth(nameRequest("Mixed.Case.invalid", 8443)), kReplyOk);
  expectEcho(p, "ok");
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, std::vector<std::string>{"Mixed.Case.invalid:8443"});
}

std::unique_ptr<ProxyServer> startClient(const std::string& upstream) {
  ProxySettings c;
  c.mode = ProxyMode::client;
  c.upstream = upstream;
  return startProxy(c);
}

TEST(ClientModeTest, LocalProgramMustOfferNoAuth) {
  auto server = startProxy({});
  auto client = startClient(server->address());
  Program p(*client);
  p.send(bytes({5, 1, 2}));
  EXPECT_EQ(p.rest(), bytes({5, 0xFF}));
}

TEST(ClientModeTest, UnsupportedCommandGetsReply07) {
  auto server = startProxy({});
  auto client = startClient(server->address());
  Program p(*client);
  p.send(bytes({5, 1, 0}));
  EXPECT_EQ(p.read(2), bytes({5, 0}));
  p.send(ipv4Request(53, 3));
  EXPECT_EQ(p.rest(), kReplyUnsupported);
}

TEST(ClientModeTest, UnreachableUpstreamIsLogged) {
  LogCapture log;
  uint16_t closedPort;
  {
    TestServer gone([](tcp::socket&) {});
    closedPort = gone.port();
  }
  ProxySettings c;
  c.mode = ProxyMode::client;
  c.upstream = "127.0.0.1:" + std::to_string(closedPort);
  auto client = startProxy(c);
  Program p(*client);
  EXPECT_EQ(p.connectNoAuth(ipv4Request(80)), kReplyFailed);
  EXPECT_EQ(p.rest(), "");
  client->stop();
  EXPECT_EQ(log.messages(), "client: upstream dial tcp " + c.upstream + ": connect: " + refusedText() + "\n");
}

// An upstream that plays a fixed script: what it answers to the greeting, to
// the sub-negotiation (if it is asked) and to the request. It records what it received.
struct UpstreamScript {
  const char* name;
  // The case's name, in GoogleTest's messages too (not the struct's bytes).
  friend void PrintTo(const UpstreamScript& c, std::ostream* os) { *os << c.name; }
  std::string user;         // the client's configured user
  std::string selection;    // answer to the greeting
  std::string authStatus;   // answer to the sub-negotiation ("" = none expected)
  std::string replyHead;    // answer to the request ("" = close instead)
  std::string expectedLog;  // after "client: upstream "; "" = success
};

class UpstreamFailureTest : public ::testing::TestWithParam<UpstreamScript> {};

TEST_P(UpstreamFailureTest, AnswersLocalProgram) {
  const auto& sc = GetParam();
  std::mutex mu;
  std::string received;
  TestServer upstream([&](tcp::socket& s) {
    auto take = [&](size_t n) {
      auto b = testing::readExactly(s, n);
      std::lock_guard lock(mu);
      received += b;
      return b;
    };
    take(3);
    error_code ec;
    asio::write(s, asio::buffer(sc.selection), ec);
    if (!sc.authStatus.empty()) {
      const auto head = take(2);
      take(static_cast<uint8_t>(head[1]));
      const auto plen = take(1);
      take(static_cast<uint8_t>(plen[0]));
      asio::write(s, asio::buffer(sc.authStatus), ec);
    }
    if (sc.selection == bytes({5, 0}) || sc.authStatus == bytes({1, 0})) {
      take(3 + 7);  // 05 01 00 and the IPv4 address
      asio::write(s, asio::buffer(sc.replyHead), ec);
      if (sc.expectedLog.empty()) testing::echoHandler(s);
    }
  });
  LogCapture log;
  ProxySettings c;
  c.mode = ProxyMode::client;
  c.upstream = upstream.address();
  c.user = sc.user;
  c.pass = sc.user.empty() ? "" : "pw";
  c.threads = 1;
  auto client = startProxy(c);
  Program p(*client);
  const auto rep = p.connectNoAuth(ipv4Request(4321));
  if (sc.expectedLog.empty()) {
    EXPECT_EQ(rep, kReplyOk);
    expectEcho(p, "through a relay that skipped authentication");
    p.sock.close();
  } else {
    EXPECT_EQ(rep, kReplyFailed);
    EXPECT_EQ(p.rest(), "");
  }
  client->stop();
  EXPECT_EQ(log.messages(), sc.expectedLog.empty() ? "" : "client: upstream " + sc.expectedLog + "\n");
  std::lock_guard lock(mu);
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received.substr(0, 3), bytes({5, 1, sc.user.empty() ? 0 : 2})) << "the method offer";
  if (!sc.authStatus.empty()) {
    const auto sent = authBytes(sc.user, sc.user.empty() ? "" : "pw");
    EXPECT_EQ(received.substr(3, sent.size()), sent);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpstreamFailureTest,
    ::testing::Values(
        UpstreamScript{"NoAcceptableMethod", "u", bytes({5, 0xFF}), "", "", "upstream chose method 255"},
        UpstreamScript{"GssapiChosen", "", bytes({5, 1}), "", "", "upstream chose method 1"},
        UpstreamScript{"NotSocks5", "u", bytes({4, 2}), "", "", "upstream not socks5"},
        UpstreamScript{"AuthRejected", "u", bytes({5, 2}), bytes({1, 1}), "", "upstream auth rejected"},
        UpstreamScript{"AuthEvenWhenNotOffered", "", bytes({5, 2}), bytes({1, 0}), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
                       ""},
        UpstreamScript{"ConnectRefused", "u", bytes({5, 2}), bytes({1, 0}), bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}),
                       "upstream CONNECT failed (rep=2)"},
        UpstreamScript{"BadReplyAtyp", "", bytes({5, 0}), "", bytes({5, 0, 0, 9}), "upstream bad reply ATYP"},
        UpstreamScript{"SkipsAuthWhenOffered", "u", bytes({5, 0}), "", bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), ""},
        UpstreamScript{"NameInReply", "", bytes({5, 0}), "", bytes({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80}), ""},
        UpstreamScript{"IPv6InReply", "", bytes({5, 0}), "", bytes({5, 0, 0, 4}) + std::string(18, '\0'), ""},
        UpstreamScript{"ClosesAfterSelection", "", bytes({5, 0}), "", "", "EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads the whole request until the peer half-closes, then sends a large
// answer and closes.
void answerAfterEof(tcp::socket& s) {
  const auto request = testing::readAll(s);
  std::string answer = "got:" + request + ":";
  answer += std::string(3 << 20, 'r');
  error_code ec;
  asio::write(s, asio::buffer(answer), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
}

TEST_P(RelayKind, HalfClosedClientStillReceivesWholeResponse) {
  TestServer target(answerAfterEof);
  Chain chain({}, GetParam());
  for (ProxyServer* entry : {chain.server.get(), chain.client.get()}) {
    Program p(*entry);
    if (entry == chain.server.get()) {
      p.send(bytes({5, 1, 2}));
      EXPECT_EQ(p.read(2), bytes({5, 2}));
      p.send(authBytes("user1", "pa:ss"));
      EXPECT_EQ(p.read(2), bytes({1, 0}));
      p.send(ipv4Request(target.port()));
      EXPECT_EQ(p.read(10), kReplyOk);
    } else {
      EXPECT_EQ(p.connectNoAuth(ipv4Request(target.port())), kReplyOk);
    }
    p.send("question");
    p.sock.shutdown(tcp::socket::shutdown_send);
    const auto answer = p.rest();
    ASSERT_EQ(answer.size(), std::string("got:question:").size() + (3u << 20));
    EXPECT_EQ(answer.substr(0, 13), "got:question:");
  }
}

TEST_P(RelayKind, BothDirectionsFlowAtOnce) {
  TestServer echo(testing::echoHandler);
  auto proxy = startRelay();
  Program p(*proxy);
  EXPECT_EQ(p.connectNoAuth(ipv4Request(echo.port())), kReplyOk);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::thread writer([&] {
    asio::write(p.sock, asio::buffer(data));
    p.sock.shutdown(tcp::socket::shutdown_send);
  });
  const auto back = p.rest();
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

TEST_P(RelayKind, VanishingClientEndsTheRelay) {
  std::promise<std::string> seen;
  TestServer target([&](tcp::socket& s) { seen.set_value(testing::readAll(s)); });
  auto proxy = startRelay();
  {
    Program p(*proxy);
    EXPECT_EQ(p.connectNoAuth(ipv4Request(target.port())), kReplyOk);
    p.send("partial");
    p.sock.set_option(asio::socket_base::linger(true, 0));
  }  // closed with a reset
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "target never saw the end";
  const auto got = f.get();
  // The reset may overtake the bytes; either way the target sees an end.
  EXPECT_TRUE(got.empty() || got == "partial") << got;
}

TEST_P(RelayKind, VanishingClientWhileTargetSends) {
  std::promise<void> stopped;
  TestServer target([&](tcp::socket& s) {
    const std::string chunk(64 * 1024, 't');
    error_code ec;
    while (!ec) asio::write(s, asio::buffer(chunk), ec);
    stopped.set_value();
  });
  auto proxy = startRelay();
  {
    Program p(*proxy);
    EXPECT_EQ(p.connectNoAuth(ipv4Request(target.port())), kReplyOk);
    EXPECT_EQ(p.read(100000), std::string(100000, 't'));
    p.sock.set_option(asio::socket_base::linger(true, 0));
  }  // reset while the target keeps sending
  auto f = stopped.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the relay kept the target open";
  // The relay is still serving others.
  TestServer echo(testing::echoHandler);
  Program q(*proxy);
  EXPECT_EQ(q.connectNoAuth(ipv4Request(echo.port())), kReplyOk);
  expectEcho(q, "alive");
}

INSTANTIATE_TEST_SUITE_P(SpliceAndBuffer, RelayKind, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "splice" : "buffer"; });

}  // namespace
}  // namespace orv::proxy
