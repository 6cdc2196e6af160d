#pragma once
// Server mode's name resolution: target names are looked up on this host, first
// with each of a fixed list of public DNS resolvers asked directly over UDP,
// then with the system's resolver, and successful answers are kept for 60
// seconds in a process-wide cache. `dialTarget` connects to a request's
// target with that.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "proxy/asio.hpp"

namespace orv::proxy {

using IpList = std::vector<asio::ip::address>;

// Lifetime of a cached answer, whatever the records' own TTL.
inline constexpr std::chrono::seconds kDnsCacheLifetime{60};
// The whole lookup against one server of dnsUpstreams.
inline constexpr std::chrono::seconds kDnsLookupDeadline{4};
// Connecting to an IP literal (or to a hostport that cannot be split).
inline constexpr std::chrono::seconds kDirectDialTimeout{15};
// Connecting to each resolved address.
inline constexpr std::chrono::seconds kAddressDialTimeout{10};
// Reaching one target, lookup and every connection attempt included, unless
// the server is given another limit.
inline constexpr std::chrono::seconds kTargetDialTimeout{30};
// The most threads that run the system's resolver at once, and how long one
// of them waits for more work before it ends.
inline constexpr size_t kSystemLookupThreads = 8;
inline constexpr std::chrono::seconds kSystemLookupIdle{5};

// The DNS servers asked first, in order ("ip:53"): two resolvers in mainland
// China, then two global anycast resolvers. Fixed at build time.
const std::vector<std::string>& defaultDnsUpstreams();
// The list in use: the built-in one unless a test replaced it.
std::vector<std::string> dnsUpstreams();
// Replaces the list (tests point it at responders of their own on loopback);
// an empty optional restores the built-in one.
void setDnsUpstreams(std::optional<std::vector<std::string>> servers);

// The system's resolver, replaceable for tests that must not let it reach a
// real network; an empty function restores the system's.
using SystemLookupFunc = std::function<Result<IpList>(const std::string& host)>;
void setSystemLookup(SystemLookupFunc fn);

// The cache's clock (a monotonic one); replaceable so tests can move time on.
using DnsClockFunc = std::function<std::chrono::steady_clock::time_point()>;
void setDnsClock(DnsClockFunc fn);

struct dnsEntry {
  std::shared_ptr<const IpList> ips;  // never empty, never modified once stored
  std::chrono::steady_clock::time_point exp;
};

// The fresh cached answer for `host` (the text exactly as requested).
std::shared_ptr<const IpList> cacheGet(const std::string& host);
// Stores an answer for 60 seconds, replacing any entry of `host`. Once the
// table is large, expired entries are dropped first so that a public server
// fed endless distinct names keeps only what is still fresh.
void cachePut(const std::string& host, IpList ips);
// Entries in the table, fresh or expired (for tests).
size_t cacheSize();
// Empties the table (for tests).
void cacheClear();

// A stub resolver whose every query goes to one server over UDP (no TCP
// fallback, no other server, no hosts file or search list).
class DnsResolver {
 public:
  explicit DnsResolver(std::string server) : server_(std::move(server)) {}
  // A and AAAA records of `host`, within `deadline`, on the caller's event
  // loop (c-ares' socket is waited for next to the loop's other work).
  asio::awaitable<Result<IpList>> asyncLookup(std::string host, std::chrono::milliseconds deadline) const;
  // The same on a loop of its own, blocking the caller.
  Result<IpList> lookup(const std::string& host, std::chrono::milliseconds deadline) const;
  const std::string& server() const { return server_; }

 private:
  std::string server_;
};

DnsResolver resolverFor(const std::string& server);

// The addresses of `host`: cache, then dnsUpstreams in order, then the
// system's resolver, all by `deadline` (each server's own 4 s shortened to
// what is left). A cached answer comes back at once; the DNS servers are
// asked on the caller's event loop, so a slow name holds up nothing else; the
// system's resolver, which can only block, runs on a small pool of threads
// with one lookup in flight per name, and a caller whose deadline passes
// stops waiting for it.
asio::awaitable<Result<IpList>> asyncResolveHost(
    std::string host, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// The same on a loop of its own, blocking the caller.
Result<IpList> resolveHost(const std::string& host);

// Connects to a request's "host:port" within `limit` in all: IP literals
// directly (15 s at most), names through asyncResolveHost and then their
// addresses by fast fallback (dialEndpoints; 10 s at most for each). A
// target holding a NUL byte is refused.
asio::awaitable<Result<tcp::socket>> dialTarget(std::string hostport,
                                                std::chrono::milliseconds limit = kTargetDialTimeout);

// Threads running the system's resolver now (for tests).
size_t systemLookupThreads();

// Blocks until no system lookup started by asyncResolveHost is still
// running; an event loop that such a lookup will complete into must live
// until then.
void waitForPendingLookups();

}  // namespace orv::proxy
