// Name resolution against DNS responders of the test's own on 127.0.0.1; the
// built-in resolver list is never used here, and the system's resolver is
// replaced wherever a name could leave this host.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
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
    cacheClear();
    for (auto& r : servers_) r = std::make_unique<DnsResponder>();
    useServers();
    setDnsClock([this] { return now_; });
    setSystemLookup([this](const std::string& host) -> Result<IpList> {
      ++systemCalls_;
      if (systemAnswer_.empty()) return Error::make("lookup " + host + ": system resolver says no");
      return IpList{asio::ip::make_address(systemAnswer_)};
    });
  }
  void TearDown() override {
    setDnsUpstreams(std::nullopt);
    setDnsClock({});
    setSystemLookup({});
    cacheClear();
  }
  void useServers() {
    std::vector<std::string> list;
    for (auto& r : servers_) list.push_back(r->address());
    setDnsUpstreams(list);
  }
  DnsResponder& server(int i) { return *servers_[static_cast<size_t>(i)]; }

  std::unique_ptr<DnsResponder> servers_[4];
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::atomic<int> systemCalls_{0};
  std::string systemAnswer_;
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
  EXPECT_EQ(texts(*cacheGet("cached.test")), std::vector<std::string>{"10.0.0.2"}) << "entry replaced";
  EXPECT_EQ(server(1).askedTotal(), 0);
}

TEST_F(ResolverTest, NamesDifferingInCaseAreSeparateEntries) {
  server(0).set("case.test", {"10.0.0.7"});
  ASSERT_TRUE(resolveHost("case.test").ok());
  const int once = server(0).askedTotal();
  ASSERT_TRUE(resolveHost("CASE.test").ok());
  EXPECT_EQ(server(0).askedTotal(), 2 * once);
  EXPECT_EQ(cacheSize(), 2u);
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
  EXPECT_EQ(cacheSize(), 0u);
  ASSERT_FALSE(resolveHost("nowhere.test").ok());
  EXPECT_EQ(systemCalls_.load(), 2) << "failures are not cached";
}

TEST_F(ResolverTest, SystemErrorWhenNoServersAreListed) {
  setDnsUpstreams(std::vector<std::string>{});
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
  setSystemLookup({});  // "localhost" comes from the hosts file, never the network
  for (int i = 0; i < 4; ++i) server(i).setMode(Mode::nxdomain);
  auto got = resolveHost("localhost");
  ASSERT_TRUE(got.ok()) << got.error().message();
  const auto t = texts(*got);
  EXPECT_TRUE(std::find(t.begin(), t.end(), "127.0.0.1") != t.end() || std::find(t.begin(), t.end(), "::1") != t.end());
}

TEST_F(ResolverTest, ExpiredEntriesAreDroppedOnceTheTableIsLarge) {
  const auto ip = asio::ip::make_address("10.1.0.1");
  for (int i = 0; i < 5000; ++i) cachePut("old" + std::to_string(i) + ".test", {ip});
  EXPECT_EQ(cacheSize(), 5000u) << "fresh entries are never dropped";
  now_ += std::chrono::seconds(61);
  // Keep inserting new names: the expired ones must go before the table
  // reaches twice its size.
  size_t most = 0;
  for (int i = 0; i < 5000; ++i) {
    cachePut("new" + std::to_string(i) + ".test", {ip});
    most = std::max(most, cacheSize());
  }
  EXPECT_LT(most, 10000u);
  EXPECT_EQ(cacheSize(), 5000u) << "only the 5000 fresh entries are left";
  for (int i = 0; i < 5000; i += 499) EXPECT_NE(cacheGet("new" + std::to_string(i) + ".test"), nullptr);
}

// Dials through dialTarget and returns the address actually connected to.
Result<std::string> dial(const std::string& hostport) {
  asio::io_context io;
  auto got = testing::runAwaitable(io, dialTarget(hostport));
  // A system lookup's thread may still be handing its answer to this loop.
  waitForPendingLookups();
  if (!got) return got.error();
  const auto peer = got->remote_endpoint().address().to_string();
  got->close();
  return peer;
}

TEST_F(ResolverTest, IpLiteralsAreDialledWithoutLookup) {
  testing::TestServer target([](tcp::socket&) {});
  auto got = dial("127.0.0.1:" + std::to_string(target.port()));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "127.0.0.1");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(server(i).askedTotal(), 0);
  EXPECT_EQ(systemCalls_.load(), 0);
  EXPECT_EQ(cacheSize(), 0u);
}

TEST_F(ResolverTest, ResolvedAddressesAreTriedInOrder) {
  auto target = std::make_unique<testing::TestServer>([](tcp::socket&) {}, "127.0.0.3");
  const std::string port = std::to_string(target->port());
  server(0).set("three.test", {"127.0.0.1", "127.0.0.2", "127.0.0.3"});
  auto got = dial("three.test:" + port);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "127.0.0.3");

  target.reset();
  auto failed = dial("three.test:" + port);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "dial tcp 127.0.0.3:" + port + ": connect: " + testing::refusedText());
}

TEST_F(ResolverTest, UnknownNameFailsTheDial) {
  for (int i = 0; i < 4; ++i) server(i).setMode(Mode::nxdomain);
  auto got = dial("missing.test:80");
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
  asio::error_code ec;
  return s.available(ec);
}

// Replaces the system's resolver with one that counts its calls in `calls`
// and hangs until open() (called at the latest by the destructor, so a
// server stopped after it never waits for a hanging lookup), then answers
// 127.0.0.1 for `known` and fails for every other name.
class HangingSystemResolver {
 public:
  HangingSystemResolver(std::atomic<int>& calls, std::string known) : gate_(std::make_shared<Gate>()) {
    // The lookups hold the gate themselves: one may still be leaving it
    // when this object is gone.
    setSystemLookup([gate = gate_, &calls, known](const std::string& host) -> Result<IpList> {
      ++calls;
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
      if (host != known) return Error::make("lookup " + host + ": no");
      return IpList{asio::ip::make_address("127.0.0.1")};
    });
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

std::unique_ptr<ProxyServer> startServer(unsigned threads) {
  ProxySettings s;
  s.listen = "127.0.0.1:0";
  s.threads = threads;
  auto proxy = ProxyServer::start(std::move(s));
  EXPECT_TRUE(proxy.ok()) << proxy.error().message();
  return proxy.ok() ? std::move(*proxy) : nullptr;
}

// Lookups that hang at a silent DNS server keep waiting on the event loop
// while a cached name, asked on the same loop, is answered and relayed.
TEST_F(ResolverTest, SilentServerDoesNotDelayACachedName) {
  testing::TestServer echo(testing::echoHandler);
  setDnsUpstreams(std::vector<std::string>{server(0).address()});
  server(0).setMode(Mode::silent);
  setDnsClock({});
  cachePut("cached.test", {asio::ip::make_address("127.0.0.1")});
  // The system's resolver hangs too, until the test ends: no slow name can
  // be answered while the cached one is asked.
  auto proxy = startServer(1);
  ASSERT_NE(proxy, nullptr);
  HangingSystemResolver system(systemCalls_, "");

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
  setDnsUpstreams(std::vector<std::string>{});
  auto proxy = startServer(2);
  ASSERT_NE(proxy, nullptr);
  HangingSystemResolver system(systemCalls_, "hung.test");

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> programs;
  for (int i = 0; i < 6; ++i) programs.push_back(requestByName(io, *proxy, "hung.test", echo.port()));
  ASSERT_TRUE(testkit::eventually([&] { return systemCalls_.load() >= 1; }));
  // Give the other five time to ask, then check they did not.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(systemCalls_.load(), 1);
  system.open();
  for (auto& p : programs) {
    EXPECT_EQ(testing::readWithin(io, *p, 12), testing::bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_NE(cacheGet("hung.test"), nullptr);
}

}  // namespace
}  // namespace orv::proxy
