#include "proxy/resolver.hpp"

#include <ares.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/hostport.hpp"
#include "platform/net.hpp"
#include "proxy/tcp.hpp"

namespace orv::proxy {

namespace {

using clock = std::chrono::steady_clock;

// Below this many entries the table is never swept.
constexpr size_t kCacheSweepFloor = 4096;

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

// Threads for the system's resolver, which can only block; the DNS servers of
// dnsUpstreams are asked on the connections' own event loops. A thread is
// started only when a lookup finds none free, never more than
// kSystemLookupThreads, and each ends after kSystemLookupIdle without work,
// so a burst of names that only the system's resolver is asked about leaves
// no threads behind. The pool is never destroyed (its threads may outlive
// main), so what they touch never is either.
class LookupWorkers {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_ || threads_ >= kSystemLookupThreads) {
      wake_.notify_one();
      return;
    }
    ++threads_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now (a process limit): the job waits for a
      // running one, or for the next lookup to try again; its callers are
      // bounded by their own deadline.
      --threads_;
    }
  }
  size_t threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool got = wake_.wait_for(lock, kSystemLookupIdle, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

LookupWorkers& systemLookupWorkers() {
  static auto* pool = new LookupWorkers;
  return *pool;
}

struct LookupOutcome {
  IpList ips;
  Error err;
};

// Callers waiting for the system's answer, by name: one lookup per name is
// in flight however many connections ask for it, so a name that hangs in
// the system's resolver takes at most one of its threads. A caller whose
// deadline passes leaves the list; a name nobody waits for any more is not
// looked up when its turn comes.
struct SystemWaiter {
  uint64_t id;
  std::function<void(const LookupOutcome&)> deliver;  // posts into the caller's loop
  const asio::execution_context* loop;
};
struct NameLookup {
  bool started = false;
  std::vector<SystemWaiter> waiters;
};
struct SystemLookups {
  std::mutex mu;
  std::condition_variable finished;
  uint64_t nextId = 0;
  size_t pending = 0;  // waiters not yet completed
  std::unordered_map<const asio::execution_context*, size_t> pendingByLoop;
  std::unordered_map<std::string, NameLookup> inFlight;
};
SystemLookups& systemLookups() {
  static auto* s = new SystemLookups;
  return *s;
}

// Called with s.mu held.
void finishPendingLocked(SystemLookups& s, const asio::execution_context* loop) {
  --s.pending;
  if (auto it = s.pendingByLoop.find(loop); it != s.pendingByLoop.end() && --it->second == 0) {
    s.pendingByLoop.erase(it);
  }
  s.finished.notify_all();
}

void finishPending(const asio::execution_context* loop) {
  SystemLookups& s = systemLookups();
  std::lock_guard lock(s.mu);
  finishPendingLocked(s, loop);
}

// Blocks until no system lookup completes into `loop` any more: the pool's
// thread that hands over the answer still touches the loop for a moment
// after the caller may have run the handler.
void waitForLookupsInto(const asio::execution_context& loop) {
  SystemLookups& s = systemLookups();
  std::unique_lock lock(s.mu);
  s.finished.wait(lock, [&] { return s.pendingByLoop.count(&loop) == 0; });
}

// The system's lookup of `host`, run on the pool for whoever waits for it.
void runSystemLookup(const std::string& host) {
  SystemLookups& s = systemLookups();
  {
    std::lock_guard lock(s.mu);
    auto it = s.inFlight.find(host);
    if (it == s.inFlight.end() || it->second.started) return;  // done by an earlier job, or nobody waits
    it->second.started = true;
  }
  LookupOutcome out;
  if (auto r = systemLookup(host); r && !r->empty()) {
    out.ips = std::move(*r);
  } else if (!r) {
    out.err = r.error();
  } else {
    out.err = Error::make(fmt::format("lookup {}: no such host", host));
  }
  std::vector<SystemWaiter> waiters;
  {
    std::lock_guard lock(s.mu);
    auto it = s.inFlight.find(host);
    waiters = std::move(it->second.waiters);
    s.inFlight.erase(it);
  }
  for (auto& w : waiters) {
    // What the delivery holds (the caller's timer among it) is let go of
    // before the count drops: from then on the caller's loop may be gone.
    std::exchange(w.deliver, nullptr)(out);
    finishPending(w.loop);
  }
}

// What a caller of awaitSystemLookup waits on, shared with the delivery
// posted into its loop (which may come after the caller gave up).
struct SystemWait {
  explicit SystemWait(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  bool done = false;
  LookupOutcome out;
};

// Asks the system's resolver on its pool, waiting on the caller's loop until
// the answer or `deadline`.
asio::awaitable<LookupOutcome> awaitSystemLookup(std::string host, clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<SystemWait>(ex);
  const asio::execution_context* loop = &asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  SystemLookups& s = systemLookups();
  uint64_t id = 0;
  bool first = false;
  {
    std::lock_guard lock(s.mu);
    id = ++s.nextId;
    ++s.pending;
    ++s.pendingByLoop[loop];
    auto [it, created] = s.inFlight.try_emplace(host);
    first = created;
    it->second.waiters.push_back(SystemWaiter{id,
                                              [w, ex](const LookupOutcome& out) {
                                                asio::post(ex, [w, out] {
                                                  w->out = out;
                                                  w->done = true;
                                                  w->wake.cancel();
                                                });
                                              },
                                              loop});
  }
  if (first) systemLookupWorkers().post([host] { runSystemLookup(host); });
  w->wake.expires_at(deadline);
  while (!w->done && clock::now() < deadline) co_await w->wake.async_wait(useNothrow);
  if (w->done) co_return std::move(w->out);
  bool left = false;
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.inFlight.find(host); it != s.inFlight.end()) {
      auto& waiters = it->second.waiters;
      const auto mine = std::find_if(waiters.begin(), waiters.end(), [id](const auto& x) { return x.id == id; });
      if (mine != waiters.end()) {
        waiters.erase(mine);
        if (waiters.empty() && !it->second.started) s.inFlight.erase(it);
        finishPendingLocked(s, loop);
        left = true;
      }
    }
  }
  if (left) co_return LookupOutcome{{}, Error::make(fmt::format("lookup {}: i/o timeout", host))};
  // The answer is being handed over right now: take it.
  while (!w->done) {
    w->wake.expires_at(clock::time_point::max());
    co_await w->wake.async_wait(useNothrow);
  }
  co_return std::move(w->out);
}

// c-ares' sockets, opened and closed as sockets of the event loop, so that
// the loop can wait on them for as long as c-ares keeps them. (A socket
// opened by c-ares itself would have to be lent to the loop for each wait
// and taken back, which Windows does not allow on every system: Wine cannot
// take a socket back from a completion port.) Only UDP: truncated answers
// are never retried over TCP.
class AresSockets {
 public:
  explicit AresSockets(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  AresSockets(const AresSockets&) = delete;
  AresSockets& operator=(const AresSockets&) = delete;

  void install(ares_channel ch) { ares_set_socket_functions(ch, &kFunctions, this); }
  asio::ip::udp::socket* find(ares_socket_t fd) {
    const auto it = socks_.find(fd);
    return it == socks_.end() ? nullptr : it->second.get();
  }

 private:
  // c-ares' scatter/gather entry: the system's iovec where it has one,
  // c-ares' own pair on Windows; both a pointer, then a length.
  struct IoSlice {
    void* base;
    size_t len;
  };

  static AresSockets& self(void* data) { return *static_cast<AresSockets*>(data); }

  static ares_socket_t open(int family, int type, int /*protocol*/, void* data) {
    if (type != SOCK_DGRAM || (family != AF_INET && family != AF_INET6)) return ARES_SOCKET_BAD;
    auto sock = std::make_unique<asio::ip::udp::socket>(self(data).ex_);
    asio::error_code ec;
    sock->open(family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (!ec) sock->non_blocking(true, ec);
    if (ec) return ARES_SOCKET_BAD;
    const auto fd = static_cast<ares_socket_t>(sock->native_handle());
    self(data).socks_[fd] = std::move(sock);
    return fd;
  }
  static int close(ares_socket_t fd, void* data) {
    self(data).socks_.erase(fd);
    return 0;
  }
  static int connect(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* data) {
    auto* sock = self(data).find(fd);
    asio::ip::udp::endpoint ep;
    if (sock == nullptr || len <= 0 || static_cast<size_t>(len) > ep.capacity()) return -1;
    std::memcpy(ep.data(), addr, static_cast<size_t>(len));
    asio::error_code ec;
    ep.resize(static_cast<size_t>(len));
    sock->connect(ep, ec);
    return ec ? -1 : 0;
  }
  // A failed call leaves the system's own error for c-ares to read, except
  // "would block", which is set again on the way out.
  static ares_ssize_t failed(const asio::error_code& ec) {
    if (ec == asio::error::would_block || ec == asio::error::try_again) platform::setSocketErrorWouldBlock();
    return -1;
  }
  static ares_ssize_t recvFrom(ares_socket_t fd, void* buf, size_t len, int /*flags*/, sockaddr* from,
                               ares_socklen_t* fromLen, void* data) {
    auto* sock = self(data).find(fd);
    if (sock == nullptr) return -1;
    asio::ip::udp::endpoint ep;
    asio::error_code ec;
    const size_t n = sock->receive_from(asio::buffer(buf, len), ep, 0, ec);
    if (ec) return failed(ec);
    if (from != nullptr && fromLen != nullptr) {
      const size_t size = std::min(ep.size(), static_cast<size_t>(*fromLen));
      std::memcpy(from, ep.data(), size);
      *fromLen = static_cast<ares_socklen_t>(ep.size());
    }
    return static_cast<ares_ssize_t>(n);
  }
  static ares_ssize_t sendv(ares_socket_t fd, const iovec* vec, int count, void* data) {
    auto* sock = self(data).find(fd);
    if (sock == nullptr || count < 0) return -1;
    const auto* slices = reinterpret_cast<const IoSlice*>(vec);
    std::vector<asio::const_buffer> bufs;
    for (int i = 0; i < count; ++i) bufs.emplace_back(slices[i].base, slices[i].len);
    asio::error_code ec;
    const size_t n = sock->send(bufs, 0, ec);
    if (ec) return failed(ec);
    return static_cast<ares_ssize_t>(n);
  }

  static constexpr ares_socket_functions kFunctions{open, close, connect, recvFrom, sendv};

  asio::any_io_executor ex_;
  std::map<ares_socket_t, std::unique_ptr<asio::ip::udp::socket>> socks_;
};

// One of c-ares' sockets watched for readiness by the event loop for one wait.
struct WatchedSocket {
  asio::ip::udp::socket* sock = nullptr;
  bool fired = false;
};

// A channel of c-ares, destroyed on every way out (which also completes a
// query still in progress).
struct Channel {
  ~Channel() {
    if (ch != nullptr) ares_destroy(ch);
  }
  ares_channel ch = nullptr;
};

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

namespace {

// Runs one awaitable on a loop of its own until it is done.
template <class T>
T runToEnd(asio::awaitable<T> work) {
  asio::io_context io(1);
  std::optional<T> out;
  auto store = [](asio::awaitable<T> inner, std::optional<T>& slot) -> asio::awaitable<void> {
    slot.emplace(co_await std::move(inner));
  };
  asio::co_spawn(io, store(std::move(work), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  waitForLookupsInto(io);
  return std::move(*out);
}

}  // namespace

asio::awaitable<Result<IpList>> DnsResolver::asyncLookup(std::string host, std::chrono::milliseconds deadline) const {
  initAres();
  auto ex = co_await asio::this_coro::executor;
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
  // Declared before the channel: destroying the channel completes the query
  // into it.
  auto st = std::make_unique<LookupState>();
  // Declared before the channel too: destroying the channel closes them.
  AresSockets sockets(ex);
  Channel channel;
  int rc = ares_init_options(&channel.ch, &opts, mask);
  if (rc != ARES_SUCCESS) co_return Error::make(fmt::format("{}: {}", prefix, ares_strerror(rc)));
  sockets.install(channel.ch);
  rc = ares_set_servers_ports_csv(channel.ch, server_.c_str());
  if (rc != ARES_SUCCESS) co_return Error::make(fmt::format("{}: bad server address: {}", prefix, ares_strerror(rc)));

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;  // A and AAAA
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel.ch, host.c_str(), nullptr, &hints, onAddrinfo, st.get());

  // The loop waits for c-ares' sockets next to the other connections' and
  // hands them back to c-ares to read when they are ready.
  const auto end = clock::now() + deadline;
  asio::steady_timer timer(ex);
  bool timedOut = false;
  while (!st->done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    timeval maxTv{static_cast<decltype(maxTv.tv_sec)>(left.count() / 1000),
                  static_cast<decltype(maxTv.tv_usec)>((left.count() % 1000) * 1000)};
    timeval tv{};
    const timeval* next = ares_timeout(channel.ch, &maxTv, &tv);
    timer.expires_after(std::chrono::milliseconds(next->tv_sec * 1000 + next->tv_usec / 1000));

    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<std::unique_ptr<WatchedSocket>> watched;
    size_t waiting = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool r = ARES_GETSOCK_READABLE(bits, i);
      const bool w = ARES_GETSOCK_WRITABLE(bits, i);
      if (!r && !w) continue;
      auto ws = std::make_unique<WatchedSocket>();
      ws->sock = sockets.find(socks[i]);
      if (ws->sock == nullptr) {
        // Not one of ours (never so): let c-ares look at it at once.
        ws->fired = true;
        timer.expires_after(std::chrono::milliseconds(0));
      } else {
        ++waiting;
        ws->sock->async_wait(r ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                            [&waiting, &timer, p = ws.get()](const asio::error_code& ec) {
                              --waiting;
                              if (ec) return;
                              p->fired = true;
                              timer.cancel();
                            });
      }
      watched.push_back(std::move(ws));
    }
    co_await timer.async_wait(useNothrow);
    for (auto& ws : watched) {
      asio::error_code ignored;
      if (ws->sock != nullptr) ws->sock->cancel(ignored);
    }
    // The wait handlers point into this frame: let every one of them run.
    while (waiting > 0) co_await asio::post(ex, asio::use_awaitable);
    // Every watch ends before c-ares reads any socket: reading one may close
    // another.
    std::vector<bool> fired;
    for (const auto& ws : watched) fired.push_back(ws->fired);
    watched.clear();
    bool any = false;
    for (size_t i = 0, k = 0; i < ARES_GETSOCK_MAXNUM && k < fired.size() && !st->done; ++i) {
      const bool r = ARES_GETSOCK_READABLE(bits, i);
      const bool w = ARES_GETSOCK_WRITABLE(bits, i);
      if (!r && !w) continue;
      if (!fired[k++]) continue;
      any = true;
      ares_process_fd(channel.ch, r ? socks[i] : ARES_SOCKET_BAD, w ? socks[i] : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timers only
  }
  if (timedOut) co_return Error::make(fmt::format("{}: i/o timeout", prefix));
  if (st->status != ARES_SUCCESS) co_return Error::make(fmt::format("{}: {}", prefix, ares_strerror(st->status)));
  if (st->ips.empty()) co_return Error::make(fmt::format("{}: no such host", prefix));
  co_return std::move(st->ips);
}

Result<IpList> DnsResolver::lookup(const std::string& host, std::chrono::milliseconds deadline) const {
  return runToEnd(asyncLookup(host, deadline));
}

asio::awaitable<Result<IpList>> asyncResolveHost(std::string host, clock::time_point deadline) {
  // A cached answer is taken at once, without waiting for anything.
  if (auto cached = cacheGet(host)) co_return *cached;
  // A NUL byte would cut the name short in every resolver and quietly look
  // up a different host than the one requested.
  if (host.find('\0') != std::string::npos) co_return Error::make(fmt::format("lookup {}: no such host", host));
  auto timedOut = [&host] { return Error::make(fmt::format("lookup {}: i/o timeout", host)); };
  Error last;
  for (const auto& srv : dnsUpstreams()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) co_return last ? last : timedOut();
    auto got = co_await resolverFor(srv).asyncLookup(host, std::min<std::chrono::milliseconds>(kDnsLookupDeadline, left));
    if (got) {
      cachePut(host, *got);
      co_return got;
    }
    last = got.error();
  }
  if (clock::now() >= deadline) co_return last ? last : timedOut();
  auto sys = co_await awaitSystemLookup(host, deadline);
  if (!sys.err) {
    cachePut(host, sys.ips);
    co_return std::move(sys.ips);
  }
  if (last) co_return last;
  co_return sys.err;
}

Result<IpList> resolveHost(const std::string& host) { return runToEnd(asyncResolveHost(host)); }

asio::awaitable<Result<tcp::socket>> dialTarget(std::string hostport, std::chrono::milliseconds limit) {
  const auto deadline = clock::now() + limit;
  // "127.0.0.1\0evil" must not reach the address parser, which stops at the NUL.
  if (hostport.find('\0') != std::string::npos) {
    co_return Error::make(fmt::format("dial tcp {}: invalid address", hostport));
  }
  auto parsed = parseHostPort(hostport);
  if (!parsed || parseIpLiteral(parsed->host)) {
    co_return co_await dialHostPort(hostport, std::min<std::chrono::milliseconds>(kDirectDialTimeout, limit));
  }
  const std::string host = parsed->host;
  const uint16_t port = parsed->port;
  auto found = co_await asyncResolveHost(host, deadline);
  if (!found) co_return found.error();
  std::vector<tcp::endpoint> eps;
  eps.reserve(found->size());
  for (const auto& ip : *found) eps.emplace_back(ip, port);
  co_return co_await dialEndpoints(std::move(eps), hostport, deadline, kAddressDialTimeout);
}

size_t systemLookupThreads() { return systemLookupWorkers().threads(); }

void waitForPendingLookups() {
  SystemLookups& s = systemLookups();
  std::unique_lock lock(s.mu);
  s.finished.wait(lock, [&s] { return s.pending == 0; });
}

}  // namespace orv::proxy
