// Name resolution against DNS responders of the test's own on 127.0.0.1; the
// built-in resolver list is never used here, and the system's resolver is
// replaced wherever a name could leave this host.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "dns_responder.hpp"
#include "proxy/resolver.hpp"
#include "proxy/server.hpp"
#include "proxy_test_util.hpp"

namespace orv::proxy {
namespace {

using testsupport::DnsResponder;
using Mode = DnsResponder::Mode;

std::vector<std::string> texts(const IpList& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.to_string());
  return out;
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& r : servers_) r = std::make_unique<DnsResponder>();
    Resolver::Ops ops;
    ops.clock = [this] { return now_; };
    ops.systemLookup = [this](const std::string& host) -> Result<IpList> {
      ++systemCalls_;
      if (systemAnswer_.empty()) return Error::make("lookup " + host + ": system resolver says no");
      return IpList{asio::ip::make_address(systemAnswer_)};
    };
    resolver_ = std::make_unique<Resolver>(std::move(ops));
    useServers();
  }
  void useServers() {
    std::vector<std::string> list;
    for (auto& r : servers_) list.push_back(r->address());
    setDnsServers(list);
  }
  void setDnsServers(std::vector<std::string> list) { resolver_->ops.dnsServers = std::move(list); }
  Result<IpList> resolveHost(const std::string& host) { return resolver_->resolveBlocking(host); }
  DnsCache& cache() { return resolver_->cache(); }
  DnsResponder& server(int i) { return *servers_[static_cast<size_t>(i)]; }

  std::unique_ptr<DnsResponder> servers_[4];
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::atomic<int> systemCalls_{0};
  std::string systemAnswer_;
  std::unique_ptr<Resolver> resolver_;
};

TEST_F(ResolverTest, CachedForSixtySecondsThenLookedUpAgain) {
  server(0).set("cached.test", {"10.0.0.1"});
  auto first = resolveHost("cached.test");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(texts(*first), std::vector<std::string>{"10.0.0.1"});
  const int askedOnce = server(0).asked("cached.test");
  EXPECT_GT(askedOnce, 0);

  now_ += std::chrono::seconds(59);
  ASSERT_TRUE(resolveHost("cached.test").ok());
  EXPECT_EQ(server(0).asked("cached.test"), askedOnce) << "answered from the cache";

  server(0).set("cached.test", {"10.0.0.2"});
  now_ += std::chrono::seconds(2);
  auto refreshed = resolveHost("cached.test");
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(texts(*refreshed), std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(server(0).asked("cached.test"), 2 * askedOnce);
  EXPECT_EQ(texts(*cache().get("cached.test", now_)), std::vector<std::string>{"10.0.0.2"}) << "entry replaced";
  EXPECT_EQ(server(1).askedTotal(), 0);
}

TEST_F(ResolverTest, NamesDifferingInCaseAreSeparateEntries) {
  server(0).set("case.test", {"10.0.0.7"});
  ASSERT_TRUE(resolveHost("case.test").ok());
  const int once = server(0).askedTotal();
  ASSERT_TRUE(resolveHost("CASE.test").ok());
  EXPECT_EQ(server(0).askedTotal(), 2 * once);
  EXPECT_EQ(cache().size(), 2u);
}

TEST_F(ResolverTest, AnswersCarryBothFamilies) {
  server(0).set("dual.test", {"10.0.0.8", "2001:db8::8"});
  auto got = resolveHost("dual.test");
  ASSERT_TRUE(got.ok());
  auto t = texts(*got);
  std::sort(t.begin(), t.end());
  EXPECT_EQ(t, (std::vector<std::string>{"10.0.0.8", "2001:db8::8"}));
}

TEST_F(ResolverTest, ServersAreAskedInOrderUntilOneAnswers) {
  server(0).setMode(Mode::servfail);
  server(1).setMode(Mode::refused);
  server(2).set("order.test", {"10.0.0.3"});
  server(3).set("order.test", {"10.0.0.4"});
  auto got = resolveHost("order.test");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(texts(*got), std::vector<std::string>{"10.0.0.3"});
  EXPECT_GT(server(0).firstSeq(), 0);
  EXPECT_LT(server(0).firstSeq(), server(1).firstSeq());
  EXPECT_LT(server(1).firstSeq(), server(2).firstSeq());
  EXPECT_EQ(server(3).askedTotal(), 0);
  EXPECT_EQ(systemCalls_.load(), 0);
}

TEST_F(ResolverTest, SilentServerIsLeftAfterItsDeadline) {
  server(0).setMode(Mode::silent);
  server(1).set("slow.test", {"10.0.0.5"});
  auto got = resolveHost("slow.test");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(texts(*got), std::vector<std::string>{"10.0.0.5"});
  EXPECT_GT(server(0).askedTotal(), 0);
  EXPECT_LT(server(0).firstSeq(), server(1).firstSeq());
}

TEST_F(ResolverTest, SystemResolverAnswersWhenAllServersFailAndIsCached) {
  for (int i = 0; i < 4; ++i) server(i).setMode(Mode::nxdomain);
  systemAnswer_ = "10.0.0.9";
  auto got = resolveHost("system.test");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(texts(*got), std::vector<std::string>{"10.0.0.9"});
  EXPECT_EQ(systemCalls_.load(), 1);
  for (int i = 0; i < 4; ++i) EXPECT_GT(server(i).askedTotal(), 0) << "server " << i;
  ASSERT_TRUE(resolveHost("system.test").ok());
  EXPECT_EQ(systemCalls_.load(), 1);
}

TEST_F(ResolverTest, FailureReportsTheLastServersErrorAndIsNotCached) {
  server(0).setMode(Mode::servfail);
  server(1).setMode(Mode::refused);
  server(2).setMode(Mode::servfail);
  server(3).setMode(Mode::nxdomain);
  auto got = resolveHost("nowhere.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("lookup nowhere.test on " + server(3).address() + ": ", 0), 0u)
      << got.error().message();
  EXPECT_EQ(systemCalls_.load(), 1);
  EXPECT_EQ(cache().size(), 0u);
  ASSERT_FALSE(resolveHost("nowhere.test").ok());
  EXPECT_EQ(systemCalls_.load(), 2) << "failures are not cached";
}

TEST_F(ResolverTest, SystemErrorWhenNoServersAreListed) {
  setDnsServers(std::vector<std::string>{});
  auto got = resolveHost("none.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "lookup none.test: system resolver says no");
}

TEST_F(ResolverTest, NameWithNulByteIsNotLookedUp) {
  server(0).set("a", {"10.0.0.1"});
  auto got = resolveHost(std::string("a\0b.test", 8));
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(server(0).askedTotal(), 0);
  EXPECT_EQ(systemCalls_.load(), 0);
}

TEST_F(ResolverTest, RealSystemResolverIsTheLastResort) {
  resolver_->ops.systemLookup = lookUpWithSystem;  // "localhost" comes from the hosts file, never the network
  for (int i = 0; i < 4; ++i) server(i).setMode(Mode::nxdomain);
  auto got = resolveHost("localhost");
  ASSERT_TRUE(got.ok()) << got.error().message();
  const auto t = texts(*got);
  EXPECT_TRUE(std::find(t.begin(), t.end(), "127.0.0.1") != t.end() || std::find(t.begin(), t.end(), "::1") != t.end());
}

TEST_F(ResolverTest, ExpiredEntriesAreDroppedOnceTheTableIsLarge) {
  const auto ip = asio::ip::make_address("10.1.0.1");
  for (int i = 0; i < 5000; ++i) cache().put("old" + std::to_string(i) + ".test", {ip}, now_);
  EXPECT_EQ(cache().size(), 5000u) << "fresh entries are never dropped";
  now_ += std::chrono::seconds(61);
  // Keep inserting new names: the expired ones must go before the table
  // reaches twice its size.
  size_t most = 0;
  for (int i = 0; i < 5000; ++i) {
    cache().put("new" + std::to_string(i) + ".test", {ip}, now_);
    most = std::max(most, cache().size());
  }
  EXPECT_LT(most, 10000u);
  EXPECT_EQ(cache().size(), 5000u) << "only the 5000 fresh entries are left";
  for (int i = 0; i < 5000; i += 499) EXPECT_NE(cache().get("new" + std::to_string(i) + ".test", now_), nullptr);
}

// Dials through `resolver` and returns the address actually connected to.
Result<std::string> dial(Resolver& resolver, const std::string& hostport) {
  asio::io_context io;
  auto got = testing::runAwaitable(io, resolver.dial(hostport));
  // A system lookup's thread may still be handing its answer to this loop.
  resolver.waitForPendingLookups();
  if (!got) return got.error();
  const auto peer = got->remote_endpoint().address().to_string();
  got->close();
  return peer;
}

TEST_F(ResolverTest, IpLiteralsAreDialledWithoutLookup) {
  testing::TestServer target([](tcp::socket&) {});
  auto got = dial(*resolver_, "127.0.0.1:" + std::to_string(target.port()));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "127.0.0.1");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(server(i).askedTotal(), 0);
  EXPECT_EQ(systemCalls_.load(), 0);
  EXPECT_EQ(cache().size(), 0u);
}

TEST_F(ResolverTest, ResolvedAddressesAreTriedInOrder) {
  auto target = std::make_unique<testing::TestServer>([](tcp::socket&) {}, "127.0.0.3");
  const std::string port = std::to_string(target->port());
  server(0).set("three.test", {"127.0.0.1", "127.0.0.2", "127.0.0.3"});
  auto got = dial(*resolver_, "three.test:" + port);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "127.0.0.3");

  target.reset();
  auto failed = dial(*resolver_, "three.test:" + port);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "dial tcp 127.0.0.3:" + port + ": connect: " + testing::refusedText());
}

TEST_F(ResolverTest, UnknownNameFailsTheDial) {
  for (int i = 0; i < 4; ++i) server(i).setMode(Mode::nxdomain);
  auto got = dial(*resolver_, "missing.test:80");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find(server(3).address()), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace orv::proxy

namespace orv::proxy {
namespace {

// A local program's CONNECT by name through `proxy`, sent without waiting.
std::unique_ptr<tcp::socket> requestByName(asio::io_context& io, const ProxyServer& proxy, const std::string& name,
                                           uint16_t port) {
  auto s = std::make_unique<tcp::socket>(io);
  s->connect(testing::loopback(proxy.port()));
  std::string req = testing::bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(name.size())});
  req += name;
  req += testing::bytes({port >> 8, port & 0xFF});
  asio::write(*s, asio::buffer(req));
  return s;
}

// Everything available on `s` now, without waiting.
size_t waitingBytes(tcp::socket& s) {
  error_code ec;
  return s.available(ec);
}

// Replaces the system's resolver in `ops` (before a server is started with
// them) with one that counts its calls in `calls` and hangs until open(),
// then answers 127.0.0.1 for `known` and fails for every other name. A
// server stopped before open() waits for its hanging lookups' deadlines:
// an OpenOnExit made after the server opens the gate before it stops.
class HangingSystemResolver {
 public:
  HangingSystemResolver(Resolver::Ops& ops, std::atomic<int>& calls, std::string known)
      : gate_(std::make_shared<Gate>()) {
    // The lookups hold the gate themselves: one may still be leaving it
    // when this object is gone.
    ops.systemLookup = [gate = gate_, &calls, known](const std::string& host) -> Result<IpList> {
      ++calls;
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
      if (host != known) return Error::make("lookup " + host + ": no");
      return IpList{asio::ip::make_address("127.0.0.1")};
    };
  }
  ~HangingSystemResolver() { open(); }
  void open() {
    {
      std::lock_guard lock(gate_->mu);
      gate_->open = true;
    }
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_;
};

struct OpenOnExit {
  HangingSystemResolver& system;
  ~OpenOnExit() { system.open(); }
};

std::unique_ptr<ProxyServer> startServer(const Resolver::Ops& ops, unsigned threads,
                                         std::chrono::milliseconds dialTimeout = kTargetDialTimeout) {
  ProxySettings s;
  s.resolver = ops;
  s.listen = "127.0.0.1:0";
  s.threads = threads;
  s.dialTimeout = dialTimeout;
  auto proxy = ProxyServer::start(std::move(s));
  EXPECT_TRUE(proxy.ok()) << proxy.error().message();
  return proxy.ok() ? std::move(*proxy) : nullptr;
}

// Lookups that hang at a silent DNS server keep waiting on the event loop
// while a cached name, asked on the same loop, is answered and relayed.
TEST_F(ResolverTest, SilentServerDoesNotDelayACachedName) {
  testing::TestServer echo(testing::echoHandler);
  setDnsServers(std::vector<std::string>{server(0).address()});
  server(0).setMode(Mode::silent);
  // The system's resolver hangs too, until the test ends: no slow name can
  // be answered while the cached one is asked.
  HangingSystemResolver system(resolver_->ops, systemCalls_, "");
  auto proxy = startServer(resolver_->ops, 1);
  const OpenOnExit opened{system};
  ASSERT_NE(proxy, nullptr);
  proxy->resolver().cache().put("cached.test", {asio::ip::make_address("127.0.0.1")}, now_);

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> slow;
  constexpr int kSlow = 40;
  for (int i = 0; i < kSlow; ++i) slow.push_back(requestByName(io, *proxy, fmt::format("slow{}.test", i), 80));
  ASSERT_TRUE(testkit::eventually([&] { return server(0).askedTotal() >= kSlow; }, std::chrono::seconds(20)))
      << server(0).askedTotal();

  auto fast = requestByName(io, *proxy, "cached.test", echo.port());
  EXPECT_EQ(testing::readWithin(io, *fast, 12), testing::bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  asio::write(*fast, asio::buffer(std::string("ping")));
  EXPECT_EQ(testing::readWithin(io, *fast, 4), "ping");
  // No slow program has its reply: each holds its method selection only.
  for (auto& c : slow) EXPECT_EQ(waitingBytes(*c), 2u);
}

// The system's resolver can only block: however many connections ask for a
// name it hangs on, it is asked once, and the answer reaches them all.
TEST_F(ResolverTest, SystemResolverIsAskedOncePerNameInFlight) {
  testing::TestServer echo(testing::echoHandler);
  setDnsServers(std::vector<std::string>{});
  HangingSystemResolver system(resolver_->ops, systemCalls_, "hung.test");
  auto proxy = startServer(resolver_->ops, 2);
  const OpenOnExit opened{system};
  ASSERT_NE(proxy, nullptr);

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> programs;
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) programs.push_back(requestByName(io, *proxy, "hung.test", echo.port()));
  ASSERT_TRUE(testkit::eventually([&] { return systemCalls_.load() >= 1; }));
  // Give the other five time to ask, then check they did not: ten times what
  // the first took to reach the system's resolver, so that a busy machine
  // gets as long as it needs.
  std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
      std::chrono::milliseconds(300), 10 * (std::chrono::steady_clock::now() - sent)));
  EXPECT_EQ(systemCalls_.load(), 1);
  system.open();
  for (auto& p : programs) {
    EXPECT_EQ(testing::readWithin(io, *p, 12), testing::bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_NE(proxy->resolver().cache().get("hung.test", now_), nullptr);
}

const std::string kGranted = testing::bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kRefused = testing::bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0});

// Connections of this network namespace still waiting for the far end's
// answer (SYN sent) towards `port`, from the system's socket tables; nothing
// where the system has none.
std::optional<int> connectingTo(uint16_t port) {
  // The table is read a page at a time while it changes: a socket may show
  // twice. Its local address and port name it once.
  std::set<std::string> seen;
  bool any = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    any = true;
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos || state != "02") continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) seen.insert(local);
    }
  }
  if (!any) return std::nullopt;
  return static_cast<int>(seen.size());
}

// Threads of this process, where the system lists them.
std::optional<size_t> processThreads() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/task", ec);
  if (ec) return std::nullopt;
  size_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Listeners that never answer on `count` loopback addresses from
// 127.0.1.1 on, all on `port`.
struct BlackHoles {
  BlackHoles(int count, uint16_t port) {
    for (int i = 0; i < count; ++i) {
      addresses.push_back(fmt::format("127.0.1.{}", i + 1));
      holes.push_back(std::make_unique<testing::BlackHole>(io, addresses.back(), port));
    }
  }
  bool hold() { return holes.front()->holds(); }
  asio::io_context io;
  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<testing::BlackHole>> holes;
};

constexpr const char* kNoBlackHoles = "this system refuses a connection to a full listener instead of leaving it unanswered";

// A name whose answer holds addresses that never answer before the one that
// does is reached after a short pause per address, not after each address's
// own time limit, as far as the dial's share of pending attempts reaches:
// with the default share one such address is overtaken, with a share of 13
// twelve are; the attempts still pending are abandoned the moment the last
// one connects.
TEST_F(ResolverTest, AddressesThatNeverAnswerAreOvertakenByFastFallback) {
  testing::TestServer target(testing::echoHandler, "127.0.0.100");
  BlackHoles holes(12, target.port());
  if (!holes.hold()) GTEST_SKIP() << kNoBlackHoles;
  struct Share {
    const char* name;
    size_t holes;
    size_t attemptsPerDial;
  };
  for (const Share share : {Share{"one.test", 1, kAttemptsPerDial}, Share{"many.test", 12, 13}}) {
    SCOPED_TRACE(share.name);
    std::vector<std::string> answer(holes.addresses.begin(),
                                    holes.addresses.begin() + static_cast<std::ptrdiff_t>(share.holes));
    answer.push_back("127.0.0.100");
    server(0).set(share.name, answer);
    ProxySettings s;
    s.resolver = resolver_->ops;
    s.listen = "127.0.0.1:0";
    s.threads = 1;
    s.attemptsPerDial = share.attemptsPerDial;
    auto started = ProxyServer::start(std::move(s));
    ASSERT_TRUE(started.ok()) << started.error().message();

    asio::io_context io;
    auto prog = requestByName(io, **started, share.name, target.port());
    // Addresses tried one after another would take 10 s each.
    ASSERT_EQ(testing::readWithin(io, *prog, kGranted.size(), std::chrono::seconds(20)), kGranted);
    if (const auto pending = connectingTo(target.port())) {
      EXPECT_EQ(*pending, 0) << "attempts left pending";
    }
    asio::write(*prog, asio::buffer(std::string("past the holes")));
    EXPECT_EQ(testing::readWithin(io, *prog, 14), "past the holes");
  }
}

// Connection attempts of names whose every address never answers: each dial
// keeps at most its share pending, and beside their first ones all dials
// together stay within the relay-wide limit. Meanwhile a program asking for a
// target that answers is relayed. The attempts are counted in the system's
// socket table, where they wait for an answer.
struct AttemptCase {
  const char* name;
  size_t perDial;
  size_t inFlight;
  int dials;
  size_t most;  // attempts pending at most, all dials together
};

void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.name; }

class AttemptLimitTest : public ResolverTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(AttemptLimitTest, PendingAttemptsStayWithinTheLimits) {
  const auto& c = GetParam();
  asio::io_context portIo;
  tcp::acceptor portHolder(portIo, tcp::endpoint(asio::ip::make_address("127.0.0.100"), 0));
  const uint16_t port = portHolder.local_endpoint().port();
  BlackHoles holes(25, port);
  if (!holes.hold()) GTEST_SKIP() << kNoBlackHoles;
  if (!connectingTo(port)) GTEST_SKIP() << "this system shows no table of its connections";
  // The probe of hold() may still be waiting in the table.
  ASSERT_TRUE(testkit::eventually([&] { return connectingTo(port) == 0; }, std::chrono::seconds(30)));
  server(0).set("holes.test", holes.addresses);
  testing::TestServer echo(testing::echoHandler);
  server(0).set("ordinary.test", {"127.0.0.1"});

  ProxySettings s;
  s.resolver = resolver_->ops;
  s.listen = "127.0.0.1:0";
  s.threads = 2;
  // Long enough for a dial without limits to have eight attempts pending.
  s.dialTimeout = std::chrono::seconds(2);
  s.attemptsPerDial = c.perDial;
  s.attemptsInFlight = c.inFlight;
  auto started = ProxyServer::start(std::move(s));
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& proxy = **started;

  std::atomic<bool> done{false};
  std::atomic<int> peak{0};
  std::atomic<size_t> peakCounted{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), connectingTo(port).value_or(0));
      peakCounted = std::max(peakCounted.load(), proxy.resolver().attemptsPending());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  struct StopSampler {
    std::atomic<bool>& done;
    std::thread& t;
    ~StopSampler() {
      done = true;
      t.join();
    }
  } stopSampler{done, sampler};

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> flood;
  for (int i = 0; i < c.dials; ++i) flood.push_back(requestByName(io, proxy, "holes.test", port));
  ASSERT_TRUE(testkit::eventually([&] { return connectingTo(port).value_or(0) >= c.dials; }, std::chrono::seconds(20)))
      << "every dial has its first attempt pending";

  auto ordinary = requestByName(io, proxy, "ordinary.test", echo.port());
  ASSERT_EQ(testing::readWithin(io, *ordinary, kGranted.size()), kGranted);
  asio::write(*ordinary, asio::buffer(std::string("beside the flood")));
  EXPECT_EQ(testing::readWithin(io, *ordinary, 16), "beside the flood");

  for (auto& f : flood) EXPECT_EQ(testing::readWithin(io, *f, kRefused.size()), kRefused);
  done = true;
  EXPECT_GE(peak.load(), c.dials);
  EXPECT_LE(static_cast<size_t>(peak.load()), c.most) << "attempts pending in the system's table";
  EXPECT_LE(peakCounted.load(), c.most) << "attempts the relay counted";
  EXPECT_TRUE(testkit::eventually([&] { return proxy.resolver().attemptsPending() == 0; }))
      << proxy.resolver().attemptsPending() << " attempts still counted";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttemptLimitTest,
    ::testing::Values(AttemptCase{"OneDialKeepsTwo", 2, 1024, 1, 2}, AttemptCase{"EachDialKeepsThree", 3, 1024, 10, 30},
                      // Thirty first attempts and at most four beside them.
                      AttemptCase{"RelayWideLimit", 3, 4, 30, 34}),
    [](const auto& info) { return std::string(info.param.name); });

// Every way a target can hang is cut off by the server's dial limit: the
// program gets reply 05 and the log says why.
struct DeadlineCase {
  const char* name;
  bool byName;       // the target is a name (else an IP literal that never answers)
  int holes;         // addresses of the name's answer that never answer (as many as fit a DNS datagram)
  bool systemHangs;  // no DNS server answers and the system's resolver hangs
  std::string reason;  // the end of the log line, with PORT for the port
  friend void PrintTo(const DeadlineCase& c, std::ostream* os) {
    *os << c.name << " (" << (c.byName ? "by name" : "IP literal") << ", " << c.holes << " silent addresses"
        << (c.systemHangs ? ", system lookup hangs" : "") << ")";
  }
};

class DialDeadlineTest : public ResolverTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(DialDeadlineTest, EndsAtTheServersDialLimit) {
  const auto& c = GetParam();
  asio::io_context portIo;
  tcp::acceptor portHolder(portIo, tcp::endpoint(asio::ip::make_address("127.0.0.100"), 0));
  const uint16_t port = portHolder.local_endpoint().port();
  BlackHoles holes(std::max(c.holes, 1), port);
  if (!holes.hold()) GTEST_SKIP() << kNoBlackHoles;
  std::unique_ptr<HangingSystemResolver> system;
  if (c.systemHangs) {
    setDnsServers(std::vector<std::string>{});
    system = std::make_unique<HangingSystemResolver>(resolver_->ops, systemCalls_, "");
  }
  server(0).set("holes.test", std::vector<std::string>(holes.addresses.begin(), holes.addresses.begin() + c.holes));
  auto proxy = startServer(resolver_->ops, 1, std::chrono::seconds(1));
  ASSERT_NE(proxy, nullptr);
  testing::LogCapture log;

  asio::io_context io;
  const std::string hostport = c.byName ? fmt::format("holes.test:{}", port) : fmt::format("127.0.1.1:{}", port);
  std::unique_ptr<tcp::socket> prog;
  if (c.byName) {
    prog = requestByName(io, *proxy, "holes.test", port);
  } else {
    prog = std::make_unique<tcp::socket>(io);
    prog->connect(testing::loopback(proxy->port()));
    asio::write(*prog, asio::buffer(testing::bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 1, 1, port >> 8, port & 0xFF})));
  }
  // Ten times the limit; without one every case here takes 15 s or more.
  EXPECT_EQ(testing::readWithin(io, *prog, kRefused.size(), std::chrono::seconds(10)), kRefused);
  std::string reason = c.reason;
  if (const auto at = reason.find("PORT"); at != std::string::npos) reason.replace(at, 4, std::to_string(port));
  const std::string line = "server: dial \"" + hostport + "\" failed: " + reason;
  EXPECT_TRUE(testkit::eventually([&] { return log.has(line); })) << line << "\nin:\n" << log.messages();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialDeadlineTest,
    ::testing::Values(DeadlineCase{"EveryAddressNeverAnswers", true, 25, false, "dial tcp holes.test:PORT: i/o timeout"},
                      DeadlineCase{"SystemResolverHangs", true, 0, true, "lookup holes.test: i/o timeout"},
                      DeadlineCase{"IpLiteralNeverAnswers", false, 1, false, "dial tcp 127.0.1.1:PORT: i/o timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names that only the system's resolver is asked about, and on which it
// hangs, take a bounded number of threads; once their lookups are over those
// threads end, and the process is back to the threads it had.
TEST_F(ResolverTest, SystemResolverThreadsAreBoundedAndEndWhenIdle) {
  setDnsServers(std::vector<std::string>{});
  HangingSystemResolver system(resolver_->ops, systemCalls_, "");
  auto proxy = startServer(resolver_->ops, 1);
  const OpenOnExit opened{system};
  ASSERT_NE(proxy, nullptr);
  const auto before = processThreads();

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> programs;
  constexpr int kNames = 30;
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < kNames; ++i) programs.push_back(requestByName(io, *proxy, fmt::format("hang{}.test", i), 80));
  ASSERT_TRUE(testkit::eventually([&] { return systemCalls_.load() >= static_cast<int>(kSystemLookupThreads); }))
      << systemCalls_.load();
  // Time for more threads to show themselves if they were not bounded: as
  // long again as the first ones took (a busy machine is slower), and at
  // least 300 ms.
  std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
      std::chrono::milliseconds(300), 2 * (std::chrono::steady_clock::now() - sent)));
  EXPECT_EQ(systemCalls_.load(), static_cast<int>(kSystemLookupThreads));
  EXPECT_EQ(proxy->resolver().systemLookupThreads(), kSystemLookupThreads);
  if (before) {
    EXPECT_LE(*processThreads(), *before + kSystemLookupThreads);
  }

  // Every name is answered (with a failure) once the resolver stops hanging.
  system.open();
  for (auto& p : programs) EXPECT_EQ(testing::readWithin(io, *p, kRefused.size()), kRefused);
  EXPECT_EQ(systemCalls_.load(), kNames);
  EXPECT_TRUE(testkit::eventually([&] { return proxy->resolver().systemLookupThreads() == 0; }, std::chrono::seconds(30)))
      << proxy->resolver().systemLookupThreads();
  if (before) {
    EXPECT_TRUE(testkit::eventually([&] { return *processThreads() <= *before; }, std::chrono::seconds(30)))
        << *processThreads() << " threads, " << *before << " before";
  }
}

}  // namespace
}  // namespace orv::proxy
