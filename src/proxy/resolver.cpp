#include "proxy/resolver.hpp"

#include <ares.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/hostport.hpp"
#include "platform/net.hpp"
#include "platform/socket_wait.hpp"
#include "proxy/tcp.hpp"

namespace orv::proxy {

namespace {

using clock = std::chrono::steady_clock;

// Below this many entries the table is never swept.
constexpr size_t kCacheSweepFloor = 4096;
// Threads that run blocking lookups for the connection tasks.
constexpr size_t kLookupThreads = 16;

std::mutex upstreamsMu;
std::optional<std::vector<std::string>>& upstreamsOverride() {
  static std::optional<std::vector<std::string>> v;
  return v;
}

std::mutex slotsMu;
SystemLookupFunc& systemLookupSlot() {
  static SystemLookupFunc fn;
  return fn;
}
DnsClockFunc& clockSlot() {
  static DnsClockFunc fn;
  return fn;
}

clock::time_point now() {
  DnsClockFunc fn;
  {
    std::lock_guard lock(slotsMu);
    fn = clockSlot();
  }
  return fn ? fn() : clock::now();
}

// The process-wide cache and its one lock, held only for a single read or write.
std::mutex dnsMu;
struct CacheTable {
  std::unordered_map<std::string, dnsEntry> entries;
  size_t sweepAt = kCacheSweepFloor;
};
CacheTable& dnsCache() {
  static CacheTable t;
  return t;
}

Result<IpList> defaultSystemLookup(const std::string& host) {
  asio::io_context io;
  tcp::resolver resolver(io);
  asio::error_code ec;
  // No AI_ADDRCONFIG: it would hide loopback answers on a host whose only
  // interface is loopback.
  auto results = resolver.resolve(host, "", tcp::resolver::flags(), ec);
  if (ec) return Error::make(fmt::format("lookup {}: {}", host, ec.message()));
  IpList ips;
  for (const auto& r : results) ips.push_back(r.endpoint().address());
  if (ips.empty()) return Error::make(fmt::format("lookup {}: no such host", host));
  return ips;
}

Result<IpList> systemLookup(const std::string& host) {
  SystemLookupFunc fn;
  {
    std::lock_guard lock(slotsMu);
    fn = systemLookupSlot();
  }
  return fn ? fn(host) : defaultSystemLookup(host);
}

void initAres() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  IpList ips;
};

void onAddrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* st = static_cast<LookupState*>(arg);
  st->done = true;
  st->status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_family == AF_INET && n->ai_addr != nullptr) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, b.size());
      st->ips.emplace_back(asio::ip::address_v4(b));
    } else if (n->ai_family == AF_INET6 && n->ai_addr != nullptr) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, b.size());
      st->ips.emplace_back(asio::ip::address_v6(b));
    }
  }
  ares_freeaddrinfo(result);
}

// Thread pool for lookups; it lives as long as the process.
asio::thread_pool& lookupPool() {
  static auto* pool = new asio::thread_pool(kLookupThreads);
  return *pool;
}

struct LookupOutcome {
  IpList ips;
  Error err;
};

std::mutex pendingMu;
std::condition_variable pendingCv;
size_t pendingLookups = 0;

// Runs resolveHost on the lookup pool and completes into the caller's loop.
template <class Token>
auto asyncResolveHost(std::string host, Token&& token) {
  return asio::async_initiate<Token, void(LookupOutcome)>(
      [](auto handler, std::string host) {
        {
          std::lock_guard lock(pendingMu);
          ++pendingLookups;
        }
        asio::post(lookupPool(), [host = std::move(host), h = std::move(handler)]() mutable {
          LookupOutcome out;
          if (auto r = resolveHost(host)) {
            out.ips = std::move(*r);
          } else {
            out.err = r.error();
          }
          {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), out = std::move(out)]() mutable { std::move(h)(std::move(out)); });
          }
          // Last: once the count drops, the caller's loop may be destroyed.
          std::lock_guard lock(pendingMu);
          if (--pendingLookups == 0) pendingCv.notify_all();
        });
      },
      token, std::move(host));
}

}  // namespace

const std::vector<std::string>& defaultDnsUpstreams() {
  static const std::vector<std::string> servers = {
      "223.5.5.5:53",     // AliDNS
      "119.29.29.29:53",  // DNSPod
      "1.1.1.1:53",       // Cloudflare
      "8.8.8.8:53",       // Google Public DNS
  };
  return servers;
}

std::vector<std::string> dnsUpstreams() {
  std::lock_guard lock(upstreamsMu);
  return upstreamsOverride() ? *upstreamsOverride() : defaultDnsUpstreams();
}

void setDnsUpstreams(std::optional<std::vector<std::string>> servers) {
  std::lock_guard lock(upstreamsMu);
  upstreamsOverride() = std::move(servers);
}

void setSystemLookup(SystemLookupFunc fn) {
  std::lock_guard lock(slotsMu);
  systemLookupSlot() = std::move(fn);
}

void setDnsClock(DnsClockFunc fn) {
  std::lock_guard lock(slotsMu);
  clockSlot() = std::move(fn);
}

std::shared_ptr<const IpList> cacheGet(const std::string& host) {
  const auto t = now();
  std::lock_guard lock(dnsMu);
  auto& table = dnsCache().entries;
  const auto it = table.find(host);
  if (it == table.end() || !(t < it->second.exp)) return nullptr;
  return it->second.ips;
}

void cachePut(const std::string& host, IpList ips) {
  const auto t = now();
  auto shared = std::make_shared<const IpList>(std::move(ips));
  std::lock_guard lock(dnsMu);
  auto& cache = dnsCache();
  if (cache.entries.size() >= cache.sweepAt) {
    std::erase_if(cache.entries, [t](const auto& kv) { return !(t < kv.second.exp); });
    // Fresh entries stay; sweep again only once the table has doubled, so
    // the cost of sweeping stays proportional to the inserts.
    cache.sweepAt = std::max(kCacheSweepFloor, cache.entries.size() * 2);
  }
  cache.entries[host] = dnsEntry{std::move(shared), t + kDnsCacheLifetime};
}

size_t cacheSize() {
  std::lock_guard lock(dnsMu);
  return dnsCache().entries.size();
}

void cacheClear() {
  std::lock_guard lock(dnsMu);
  dnsCache().entries.clear();
  dnsCache().sweepAt = kCacheSweepFloor;
}

DnsResolver resolverFor(const std::string& server) { return DnsResolver(server); }

Result<IpList> DnsResolver::lookup(const std::string& host, std::chrono::milliseconds deadline) const {
  initAres();
  const auto prefix = fmt::format("lookup {} on {}", host, server_);
  ares_options opts{};
  int mask = 0;
  // Truncated answers are taken as they are: no retry over TCP.
  opts.flags = ARES_FLAG_IGNTC | ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  mask |= ARES_OPT_FLAGS;
  // One retransmission fits in the deadline when a datagram is lost.
  opts.timeout = static_cast<int>(deadline.count() / 2);
  mask |= ARES_OPT_TIMEOUTMS;
  opts.tries = 2;
  mask |= ARES_OPT_TRIES;
  char lookups[] = "b";  // DNS only, never the hosts file
  opts.lookups = lookups;
  mask |= ARES_OPT_LOOKUPS;
  opts.ndomains = 0;
  opts.domains = nullptr;
  mask |= ARES_OPT_DOMAINS;
  ares_channel channel = nullptr;
  int rc = ares_init_options(&channel, &opts, mask);
  if (rc != ARES_SUCCESS) return Error::make(fmt::format("{}: {}", prefix, ares_strerror(rc)));
  rc = ares_set_servers_ports_csv(channel, server_.c_str());
  if (rc != ARES_SUCCESS) {
    ares_destroy(channel);
    return Error::make(fmt::format("{}: bad server address: {}", prefix, ares_strerror(rc)));
  }

  LookupState st;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;  // A and AAAA
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, onAddrinfo, &st);

  const auto end = clock::now() + deadline;
  bool timedOut = false;
  while (!st.done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<platform::SocketWait> waits;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool r = ARES_GETSOCK_READABLE(bits, i);
      const bool w = ARES_GETSOCK_WRITABLE(bits, i);
      if (!r && !w) continue;
      waits.push_back(platform::SocketWait{static_cast<platform::NativeSocket>(socks[i]), r, w});
    }
    // Wake for c-ares' own retransmission timer or our deadline, whichever is first.
    timeval maxTv{static_cast<decltype(maxTv.tv_sec)>(left.count() / 1000),
                  static_cast<decltype(maxTv.tv_usec)>((left.count() % 1000) * 1000)};
    timeval tv{};
    const timeval* next = ares_timeout(channel, &maxTv, &tv);
    const auto wait = std::chrono::milliseconds(next->tv_sec * 1000 + next->tv_usec / 1000);
    auto ready = platform::waitSockets(waits, wait);
    if (!ready) {
      ares_cancel(channel);
      ares_destroy(channel);
      return Error::make(fmt::format("{}: {}", prefix, ready.error().message()));
    }
    if (*ready == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timers only
      continue;
    }
    for (const auto& w : waits) {
      const auto s = static_cast<ares_socket_t>(w.socket);
      ares_process_fd(channel, w.readable ? s : ARES_SOCKET_BAD, w.writable ? s : ARES_SOCKET_BAD);
    }
  }
  if (timedOut) ares_cancel(channel);  // runs the callback with ARES_ECANCELLED
  ares_destroy(channel);

  if (timedOut) return Error::make(fmt::format("{}: i/o timeout", prefix));
  if (st.status != ARES_SUCCESS) return Error::make(fmt::format("{}: {}", prefix, ares_strerror(st.status)));
  if (st.ips.empty()) return Error::make(fmt::format("{}: no such host", prefix));
  return std::move(st.ips);
}

Result<IpList> resolveHost(const std::string& host) {
  if (auto cached = cacheGet(host)) return *cached;
  // A NUL byte would cut the name short in every resolver and quietly look
  // up a different host than the one requested.
  if (host.find('\0') != std::string::npos) return Error::make(fmt::format("lookup {}: no such host", host));
  Error last;
  for (const auto& srv : dnsUpstreams()) {
    auto got = resolverFor(srv).lookup(host, kDnsLookupDeadline);
    if (got) {
      cachePut(host, *got);
      return got;
    }
    last = got.error();
  }
  auto sys = systemLookup(host);
  if (sys && !sys->empty()) {
    cachePut(host, *sys);
    return sys;
  }
  if (last) return last;
  if (!sys) return sys.error();
  return Error::make(fmt::format("lookup {}: no such host", host));
}

asio::awaitable<Result<tcp::socket>> dialTarget(std::string hostport) {
  asio::ip::address literal;
  auto parsed = parseHostPort(hostport);
  if (!parsed || parseIpLiteral(parsed->host, literal)) co_return co_await dialHostPort(hostport, kDirectDialTimeout);
  const std::string host = parsed->host;
  const uint16_t port = parsed->port;
  if (host.empty()) co_return Error::make("lookup : no such host");

  LookupOutcome found = co_await asyncResolveHost(host, asio::use_awaitable);
  if (found.err) co_return found.err;

  Error last;
  for (const auto& ip : found.ips) {
    auto sock = co_await dialEndpoint(tcp::endpoint(ip, port), kAddressDialTimeout);
    if (sock) co_return std::move(*sock);
    last = sock.error();
  }
  co_return last;
}

void waitForPendingLookups() {
  std::unique_lock lock(pendingMu);
  pendingCv.wait(lock, [] { return pendingLookups == 0; });
}

}  // namespace orv::proxy
