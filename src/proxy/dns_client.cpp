#include "proxy/dns_client.hpp"

#include <ares.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/net.hpp"

namespace orv::proxy {

AresLibrary::AresLibrary() { ares_library_init(ARES_LIB_INIT_ALL); }
AresLibrary::~AresLibrary() { ares_library_cleanup(); }

namespace {

using clock = std::chrono::steady_clock;

// What the query's callback leaves behind.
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
    error_code ec;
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
    error_code ec;
    ep.resize(static_cast<size_t>(len));
    sock->connect(ep, ec);
    return ec ? -1 : 0;
  }
  // A failed call leaves the system's own error for c-ares to read, except
  // "would block", which is set again on the way out.
  static ares_ssize_t failed(const error_code& ec) {
    if (ec == asio::error::would_block || ec == asio::error::try_again) platform::setSocketErrorWouldBlock();
    return -1;
  }
  static ares_ssize_t recvFrom(ares_socket_t fd, void* buf, size_t len, int /*flags*/, sockaddr* from,
                               ares_socklen_t* fromLen, void* data) {
    auto* sock = self(data).find(fd);
    if (sock == nullptr) return -1;
    asio::ip::udp::endpoint ep;
    error_code ec;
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
    error_code ec;
    const size_t n = sock->send(bufs, 0, ec);
    if (ec) return failed(ec);
    return static_cast<ares_ssize_t>(n);
  }

  static constexpr ares_socket_functions kFunctions{open, close, connect, recvFrom, sendv};

  asio::any_io_executor ex_;
  std::map<ares_socket_t, std::unique_ptr<asio::ip::udp::socket>> socks_;
};

// A channel of c-ares, destroyed on every way out (which also completes a
// query still in progress).
struct Channel {
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (ch != nullptr) ares_destroy(ch);
  }
  ares_channel ch = nullptr;
};

// Sets `channel` up to ask `server` only, over `sockets`; the reason when
// c-ares refuses.
std::string openChannel(Channel& channel, AresSockets& sockets, const std::string& server,
                        std::chrono::milliseconds deadline) {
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
  int rc = ares_init_options(&channel.ch, &opts, mask);
  if (rc != ARES_SUCCESS) return ares_strerror(rc);
  sockets.install(channel.ch);
  rc = ares_set_servers_ports_csv(channel.ch, server.c_str());
  if (rc != ARES_SUCCESS) return fmt::format("bad server address: {}", ares_strerror(rc));
  return {};
}

// One of c-ares' sockets watched for readiness by the event loop for one wait.
struct WatchedSocket {
  asio::ip::udp::socket* sock = nullptr;
  bool fired = false;
};

// One turn of the loop for c-ares: the sockets it wants watched are waited
// on next to `timer` (set to c-ares' next timeout), whichever comes first
// ends the turn, and c-ares then handles the sockets that became ready.
class ChannelTurn {
 public:
  ChannelTurn(ares_channel ch, AresSockets& sockets, asio::steady_timer& timer) : ch_(ch), timer_(timer) {
    bits_ = ares_getsock(ch, socks_, ARES_GETSOCK_MAXNUM);
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool r = ARES_GETSOCK_READABLE(bits_, i);
      const bool w = ARES_GETSOCK_WRITABLE(bits_, i);
      if (!r && !w) continue;
      auto ws = std::make_unique<WatchedSocket>();
      ws->sock = sockets.find(socks_[i]);
      if (ws->sock == nullptr) {
        // Not one of ours (never so): let c-ares look at it at once.
        ws->fired = true;
        timer_.expires_after(std::chrono::milliseconds(0));
      } else {
        ++waiting_;
        ws->sock->async_wait(r ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                             [this, p = ws.get()](const error_code& ec) {
                               --waiting_;
                               if (ec) return;
                               p->fired = true;
                               timer_.cancel();
                             });
      }
      watched_.push_back(std::move(ws));
    }
  }
  ChannelTurn(const ChannelTurn&) = delete;
  ChannelTurn& operator=(const ChannelTurn&) = delete;

  // Until a socket is ready or the timer is due; every watch has ended when
  // this returns.
  asio::awaitable<void> wait() {
    error_code woken;
    co_await timer_.async_wait(nothrow(woken));
    for (auto& ws : watched_) {
      error_code ignored;
      if (ws->sock != nullptr) ws->sock->cancel(ignored);
    }
    // The wait handlers point into this object: let every one of them run.
    auto ex = co_await asio::this_coro::executor;
    while (waiting_ > 0) co_await asio::post(ex, asio::use_awaitable);
  }

  // Hands c-ares the sockets that became ready (or only its timers).
  void process(const LookupState& st) {
    // Every watch has ended before c-ares reads any socket: reading one may
    // close another.
    std::vector<bool> fired;
    for (const auto& ws : watched_) fired.push_back(ws->fired);
    watched_.clear();
    bool any = false;
    for (size_t i = 0, k = 0; i < ARES_GETSOCK_MAXNUM && k < fired.size() && !st.done; ++i) {
      const bool r = ARES_GETSOCK_READABLE(bits_, i);
      const bool w = ARES_GETSOCK_WRITABLE(bits_, i);
      if (!r && !w) continue;
      if (!fired[k++]) continue;
      any = true;
      ares_process_fd(ch_, r ? socks_[i] : ARES_SOCKET_BAD, w ? socks_[i] : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timers only
  }

 private:
  ares_channel ch_;
  asio::steady_timer& timer_;
  ares_socket_t socks_[ARES_GETSOCK_MAXNUM];
  int bits_ = 0;
  std::vector<std::unique_ptr<WatchedSocket>> watched_;
  size_t waiting_ = 0;
};

// When c-ares next wants to look at its timers, at most `left` from now.
std::chrono::milliseconds nextTimeout(ares_channel ch, std::chrono::milliseconds left) {
  timeval maxTv{static_cast<decltype(maxTv.tv_sec)>(left.count() / 1000),
                static_cast<decltype(maxTv.tv_usec)>((left.count() % 1000) * 1000)};
  timeval tv{};
  const timeval* next = ares_timeout(ch, &maxTv, &tv);
  return std::chrono::milliseconds(next->tv_sec * 1000 + next->tv_usec / 1000);
}

// Turns the loop for c-ares until the query is done (true) or `end` passed.
asio::awaitable<bool> runChannel(ares_channel ch, AresSockets& sockets, const LookupState& st, clock::time_point end) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!st.done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
    if (left.count() <= 0) co_return false;
    timer.expires_after(nextTimeout(ch, left));
    ChannelTurn turn(ch, sockets, timer);
    co_await turn.wait();
    turn.process(st);
  }
  co_return true;
}

Result<IpList> outcome(const std::string& prefix, LookupState& st) {
  if (st.status != ARES_SUCCESS) return Error::make(fmt::format("{}: {}", prefix, ares_strerror(st.status)));
  if (st.ips.empty()) return Error::make(fmt::format("{}: no such host", prefix));
  return std::move(st.ips);
}

}  // namespace

asio::awaitable<Result<IpList>> DnsClient::lookup(std::string host, std::chrono::milliseconds deadline) const {
  const auto prefix = fmt::format("lookup {} on {}", host, server_);
  const auto end = clock::now() + deadline;
  // Declared before the channel: destroying the channel completes the query
  // into it.
  auto st = std::make_unique<LookupState>();
  // Declared before the channel too: destroying the channel closes them.
  AresSockets sockets(co_await asio::this_coro::executor);
  Channel channel;
  if (auto refused = openChannel(channel, sockets, server_, deadline); !refused.empty()) {
    co_return Error::make(fmt::format("{}: {}", prefix, refused));
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;  // A and AAAA
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel.ch, host.c_str(), nullptr, &hints, onAddrinfo, st.get());
  if (!co_await runChannel(channel.ch, sockets, *st, end)) co_return Error::make(fmt::format("{}: i/o timeout", prefix));
  co_return outcome(prefix, *st);
}

}  // namespace orv::proxy
