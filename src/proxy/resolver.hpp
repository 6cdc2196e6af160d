#pragma once
// Server mode's way to its targets: names are looked up on this host, first
// with each of a list of public DNS resolvers asked directly over UDP, then
// with the system's resolver, successful answers are kept for 60 seconds,
// and the target is then connected to by fast fallback. One Resolver per
// server; it owns the cache, the DNS clients' library and the system
// lookups' threads.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "proxy/asio.hpp"
#include "proxy/dns_cache.hpp"
#include "proxy/dns_client.hpp"
#include "proxy/system_lookup.hpp"
#include "proxy/tcp.hpp"

namespace orv::proxy {

// The whole lookup against one DNS server.
inline constexpr std::chrono::seconds kDnsLookupDeadline{4};
// Connecting to an IP literal (or to a hostport that cannot be split).
inline constexpr std::chrono::seconds kDirectDialTimeout{15};
// Connecting to each resolved address.
inline constexpr std::chrono::seconds kAddressDialTimeout{10};
// Reaching one target, lookup and every connection attempt included, unless
// the server is given another limit.
inline constexpr std::chrono::seconds kTargetDialTimeout{30};

// The DNS servers asked first, in order ("ip:53"): two resolvers in mainland
// China, then two global anycast resolvers. Fixed at build time.
std::vector<std::string> defaultDnsServers();

class Resolver {
 public:
  // What the resolver asks; tests point each at something of their own on
  // loopback. Read at each lookup: change them only while none runs.
  struct Ops {
    std::vector<std::string> dnsServers = defaultDnsServers();
    // The system's resolver, asked when no DNS server answered.
    SystemLookupFunc systemLookup = lookUpWithSystem;
    // The cache's clock (a monotonic one).
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  };

  Resolver();
  explicit Resolver(Ops ops);
  // `attemptsPerDial` connection attempts pending for one target at most,
  // and beside each target's first only while fewer than `attemptsInFlight`
  // are pending across every dial of this resolver (AttemptBudget).
  Resolver(Ops ops, size_t attemptsPerDial, size_t attemptsInFlight);
  // Waits until no system lookup still hands an answer to a loop.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  Ops ops;

  // The addresses of `host`: cache, then the DNS servers in order, then the
  // system's resolver, all by `deadline` (each server's own 4 s shortened to
  // what is left). A cached answer comes back at once; the DNS servers are
  // asked on the caller's event loop, so a slow name holds up nothing else;
  // the system's resolver, which can only block, runs on the pool.
  asio::awaitable<Result<IpList>> resolve(
      std::string host, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // The same on a loop of its own, blocking the caller.
  Result<IpList> resolveBlocking(const std::string& host);

  // Connects to a request's "host:port" within `limit` in all: IP literals
  // directly (15 s at most), names through resolve() and then their
  // addresses by fast fallback (dialEndpoints; 10 s at most for each, within
  // the attempt limits above). A target holding a NUL byte is refused.
  asio::awaitable<Result<tcp::socket>> dial(std::string hostport, std::chrono::milliseconds limit = kTargetDialTimeout);

  DnsCache& cache() { return cache_; }
  // Connection attempts pending now across every dial.
  size_t attemptsPending() const { return attempts_.pending(); }
  // Threads running the system's resolver now.
  size_t systemLookupThreads() const { return system_.threads(); }
  // Blocks until no system lookup completes into a caller's loop any more;
  // a loop such a lookup will complete into must live until then.
  void waitForPendingLookups() const { system_.waitForPending(); }

 private:
  AresLibrary ares_;
  DnsCache cache_;
  SystemLookups system_;
  size_t attemptsPerDial_;
  AttemptBudget attempts_;
};

}  // namespace orv::proxy
