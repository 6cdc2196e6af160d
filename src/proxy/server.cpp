#include "proxy/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string_view>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/listen_socket.hpp"
#include "platform/net.hpp"
#include "platform/resources.hpp"
#include "proxy/relay.hpp"
#include "proxy/resolver.hpp"
#include "proxy/socks5.hpp"
#include "proxy/tcp.hpp"
#include "proxy/upstream.hpp"

namespace orv::proxy {

namespace {

bool outOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The shortest pause between two log lines of one accept loop about an
// address whose connections it closes.
constexpr std::chrono::seconds kRefusalLogPause{10};

void closeQuietly(tcp::socket& s) {
  error_code ec;
  s.close(ec);
}

// Log texts can carry bytes a client chose (a user name, a target name):
// control bytes are written as \xHH so no client can start a line of its own
// in the log. Everything else passes unchanged.
std::string escapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Greeting, authentication when `authReq`, and the request, read through a
// buffer that lives only as long as this task (not as long as the relay).
// Returns the CONNECT request with the bytes the client sent past it in
// `early`; nothing when the connection is to end, with whatever the client
// is owed already sent.
asio::awaitable<std::optional<SocksRequest>> readHandshake(tcp::socket& c, const ProxySettings& s, bool authReq,
                                                           std::string& early, const bool& expired,
                                                           HandshakeTicket& ticket) {
  HandshakeReader reader(c);
  if (co_await serverGreeting(reader, authReq)) co_return std::nullopt;
  if (authReq) {
    if (auto err = co_await serverAuth(reader, s.user, s.pass)) {
      if (!err.is(errEOF()) && !expired) logf("server: {}", escapeControlBytes(err.message()));
      co_return std::nullopt;
    }
    // Authenticated: no longer counted against the client's address.
    ticket.release();
  }
  auto req = co_await readRequest(reader);
  if (!req) co_return std::nullopt;
  if (req->cmd != kCmdConnect) {
    co_await reply(c, kRepCommandUnsupported);
    co_return std::nullopt;
  }
  early.assign(reader.rest());
  co_return std::move(*req);
}

// The handshake under the time limit: a client that has not sent its whole
// request in time is logged and its connection closed.
asio::awaitable<std::optional<SocksRequest>> takeRequest(tcp::socket& c, const ProxySettings& s, bool authReq,
                                                         std::string& early, std::string_view side,
                                                         HandshakeTicket& ticket) {
  auto ex = co_await asio::this_coro::executor;
  bool expired = false;
  asio::steady_timer limit(ex, s.handshakeTimeout);
  limit.async_wait([&c, &expired, &s, side](const error_code& cancelled) {
    if (cancelled) return;
    expired = true;
    error_code ec;
    const auto peer = c.remote_endpoint(ec);
    const auto ms = s.handshakeTimeout.count();
    logf("{}: handshake from {} not complete after {}; closed", side, ec ? std::string("?") : endpointText(peer),
         ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms));
    c.cancel(ec);
    c.shutdown(tcp::socket::shutdown_both, ec);
  });
  auto req = co_await readHandshake(c, s, authReq, early, expired, ticket);
  ticket.release();
  if (limit.cancel() == 0) {
    // The limit's handler has run or is about to: let it run before this
    // frame, which it points into, goes on or ends.
    co_await asio::post(ex, asio::use_awaitable);
  }
  if (expired) co_return std::nullopt;
  co_return req;
}

}  // namespace

// How a mode reaches a request's target: the connection to it, or the text
// that follows "server: " or "client: " in the log when there is none.
using ReachFunc = std::function<asio::awaitable<Result<tcp::socket>>(const SocksRequest& req)>;

struct ConnectionRole {
  std::shared_ptr<const ProxySettings> settings;
  const char* side;   // "server" or "client", as the log lines start
  bool authRequired;  // user/password asked of the local program
  ReachFunc reach;
};

namespace {

// One connection: handshake, optional authentication, request, target,
// reply, relay. `c` is closed on every way out.
asio::awaitable<void> serveConnection(tcp::socket c, std::shared_ptr<const ConnectionRole> role,
                                      HandshakeTicket ticket) {
  try {
    const ProxySettings& s = *role->settings;
    std::string early;
    auto req = co_await takeRequest(c, s, role->authRequired, early, role->side, ticket);
    if (!req) co_return;
    auto target = co_await role->reach(*req);
    if (!target) {
      logf("{}: {}", role->side, target.error().message());
      co_await reply(c, kRepConnectFailed);
      co_return;
    }
    if (co_await reply(c, kRepSucceeded)) {
      closeQuietly(*target);
      co_return;
    }
    // (Nested: GCC 12 miscompiles co_await on the right of && or ?:.)
    if (!early.empty()) {
      if (co_await writeAll(*target, early)) co_return;
    }
    co_await pipe(std::move(c), std::move(*target), s.splice);
  } catch (const std::exception&) {
    // Whatever went wrong ends only this connection; its sockets close with the frame.
  }
}

// Server mode connects to the target itself (through `dial` when the
// settings give one); client mode has the upstream relay do it.
ReachFunc reachFor(const std::shared_ptr<const ProxySettings>& s, Resolver& resolver) {
  if (s->mode == ProxyMode::client) {
    return [s](const SocksRequest& req) -> asio::awaitable<Result<tcp::socket>> {
      auto up = co_await dialUpstream(s->upstream, s->user, s->pass, req.raw);
      if (!up) co_return Error::make("upstream " + up.error().message());
      co_return up;
    };
  }
  return [s, &resolver](const SocksRequest& req) -> asio::awaitable<Result<tcp::socket>> {
    // (Two statements: GCC 12 miscompiles co_await inside a conditional expression.)
    Result<tcp::socket> target = Error::make("no dial function");
    if (s->dial) {
      target = co_await s->dial(req.hostport);
    } else {
      target = co_await resolver.dial(req.hostport, s->dialTimeout);
    }
    if (!target) {
      co_return Error::make(
          fmt::format("dial {} failed: {}", goQuote(req.hostport), escapeControlBytes(target.error().message())));
    }
    co_return target;
  };
}

}  // namespace

Result<std::unique_ptr<ProxyServer>> ProxyServer::start(ProxySettings settings,
                                                        const std::function<void()>& onListening) {
  platform::raiseOpenFileLimit();
  std::unique_ptr<ProxyServer> srv(new ProxyServer());
  unsigned n = settings.threads != 0 ? settings.threads : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  for (unsigned i = 0; i < n; ++i) {
    // Concurrency hint 1: each loop is run by exactly one thread, so Asio
    // can leave out its internal locking.
    srv->loops_.push_back(std::make_unique<asio::io_context>(1));
    srv->work_.push_back(asio::make_work_guard(*srv->loops_.back()));
  }
  auto acc = listenTcp(*srv->loops_[0], settings.listen);
  if (!acc) return acc.error();
  srv->bound_ = acc->local_endpoint();
  srv->acceptedNoDelay_ = platform::setNoDelayForAccepted(static_cast<intptr_t>(acc->native_handle()));
  const auto protocol = srv->bound_.protocol();
  srv->acceptors_.push_back(std::make_unique<tcp::acceptor>(std::move(*acc)));
  for (size_t i = 1; i < n && settings.shareListener; ++i) {
    const auto fd = platform::duplicateSocket(srv->acceptors_[0]->native_handle());
    if (fd < 0) break;
    auto shared = std::make_unique<tcp::acceptor>(*srv->loops_[i]);
    error_code ec;
    shared->assign(protocol, static_cast<tcp::acceptor::native_handle_type>(fd), ec);
    if (ec) {
      platform::closeSocket(fd);
      break;
    }
    srv->acceptors_.push_back(std::move(shared));
  }
  srv->resolver_ = std::make_unique<Resolver>(settings.resolver, settings.attemptsPerDial, settings.attemptsInFlight);
  srv->sources_ = std::make_unique<SourceLimit>(settings.handshakesPerSource);
  auto shared = std::make_shared<const ProxySettings>(std::move(settings));
  srv->role_ = std::make_shared<const ConnectionRole>(
      ConnectionRole{shared, shared->mode == ProxyMode::server ? "server" : "client",
                     shared->mode == ProxyMode::server && !shared->user.empty(), reachFor(shared, *srv->resolver_)});
  if (onListening) onListening();
  if (srv->acceptors_.size() == srv->loops_.size()) {
    for (size_t i = 0; i < srv->acceptors_.size(); ++i) {
      asio::co_spawn(*srv->loops_[i], srv->acceptLoop(i, false), asio::detached);
    }
  } else {
    srv->acceptors_.resize(1);
    asio::co_spawn(*srv->loops_[0], srv->acceptLoop(0, true), asio::detached);
  }
  for (auto& loop : srv->loops_) {
    srv->threads_.emplace_back([l = loop.get()] { l->run(); });
  }
  return srv;
}

asio::awaitable<void> ProxyServer::acceptLoop(size_t index, bool handOff) {
  tcp::acceptor& acceptor = *acceptors_[index];
  size_t next = index;
  std::chrono::milliseconds backoff{0};
  tcp::endpoint peer;
  // When this loop last said that it closes an address's connections.
  std::optional<std::chrono::steady_clock::time_point> refusalLogged;
  for (;;) {
    asio::io_context& loop = *loops_[next];
    if (handOff) next = (next + 1) % loops_.size();
    error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(loop, peer, nothrow(ec));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      if (!outOfDescriptors(ec)) {
        // Other failures concern one connection (reset before accept):
        // go on, after this loop's connections had their turn.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        continue;
      }
      // No descriptor for the next connection: it stays queued in the
      // system until some connection ends, so trying again at once would
      // only spin. Wait, longer each time, and say so once per episode.
      if (backoff.count() == 0) {
        logf("accept: {}; retrying with a growing pause until descriptors are free", ec.message());
        backoff = kAcceptBackoffFirst;
      } else {
        backoff = std::min(backoff * 2, kAcceptBackoffLongest);
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, backoff);
      error_code ignored;
      co_await pause.async_wait(nothrow(ignored));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    HandshakeTicket ticket;
    if (!sources_->admit(peer.address(), ticket)) {
      // Said at most every few seconds: a flood must not fill the log.
      const auto now = std::chrono::steady_clock::now();
      if (!refusalLogged || now - *refusalLogged >= kRefusalLogPause) {
        refusalLogged = now;
        logf("{}: {} holds {} handshakes not yet authenticated; its new connections are closed", role_->side,
             peer.address().to_string(), role_->settings->handshakesPerSource);
      }
      closeQuietly(sock);
      continue;
    }
    if (!acceptedNoDelay_) {
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
    }
    asio::co_spawn(loop, serveConnection(std::move(sock), role_, std::move(ticket)), asio::detached);
  }
}

std::string ProxyServer::address() const { return endpointText(bound_); }
uint16_t ProxyServer::port() const { return bound_.port(); }

void ProxyServer::stop() {
  {
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stoppedCv_.notify_all();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // A lookup still running on the resolver pool completes into its
  // connection's loop; that loop must outlive it.
  if (resolver_) resolver_->waitForPendingLookups();
  work_.clear();
  acceptors_.clear();
  // Destroying the loops destroys the suspended connection tasks, which
  // closes their sockets.
  loops_.clear();
}

void ProxyServer::wait() {
  std::unique_lock lock(stopMu_);
  stoppedCv_.wait(lock, [this] { return stopped_; });
}

ProxyServer::~ProxyServer() { stop(); }

int runProxy(ProxySettings settings) {
  const std::string addr = settings.listen;
  const std::string startLine =
      settings.mode == ProxyMode::server
          ? fmt::format("orv-proxy server on {} (auth={}) \u2014 egress = this host's IP", addr, !settings.user.empty())
          : fmt::format("orv-proxy client on {} \u2192 upstream {} (auth={})", addr, settings.upstream,
                        !settings.user.empty());
  auto srv = ProxyServer::start(std::move(settings), [&] { logf("{}", startLine); });
  if (!srv) {
    logf("listen {}: {}", addr, srv.error().message());
    return 1;
  }
  (*srv)->wait();
  return 0;
}

}  // namespace orv::proxy
