#include "agent/http_server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "agent/http_connection.hpp"
#include "agent/http_handler_pool.hpp"
#include "common/log.hpp"
#include "platform/listen_socket.hpp"

namespace orv::agent::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Server::Impl {
  explicit Impl(Limits l) : limits(l), pool(l.residentHandlers, l.maxHandlers, l.maxQueuedRequests, l.maxSlowHandlers) {}

  Limits limits;
  // Declared before the pool: queued tasks hold connections whose sockets
  // belong to this context, so the pool ends first.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptPause{ioc};
  Router router;
  PreRouting preRouting;
  Connections connections;
  HandlerPool pool;
  const ServeContext ctx{ioc, limits, preRouting, router, pool, connections};
  bool acceptErrorLogged = false;  // only touched on the event loop's thread
  bool acceptedNoDelay = false;    // accepted sockets take TCP_NODELAY from the listener
  std::atomic<bool> serving{false};

  void accept();
  void onAccepted(const boost::system::error_code& ec, tcp::socket sock);
};

void Server::Impl::accept() {
  acceptor.async_accept(ioc, [this](const boost::system::error_code& ec, tcp::socket sock) {
    onAccepted(ec, std::move(sock));
  });
}

void Server::Impl::onAccepted(const boost::system::error_code& ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors, most likely: make room from the idle connections,
    // else wait a little rather than spin on the error.
    if (!acceptErrorLogged) {
      logf("accept: {}", ec.message());
      acceptErrorLogged = true;
    }
    if (connections.makeRoom()) return accept();
    acceptPause.expires_after(std::chrono::milliseconds(100));
    acceptPause.async_wait([this](const boost::system::error_code& wec) {
      if (!wec) accept();
    });
    return;
  }
  acceptErrorLogged = false;
  if (connections.size() >= limits.maxConnections && !connections.makeRoom()) {
    // Every connection is busy with a request: this one cannot be served.
    boost::system::error_code ignored;
    sock.close(ignored);
    return accept();
  }
  // Replies are written whole in one go; a client must not wait for an
  // acknowledgement the system holds back before the next segment leaves.
  if (!acceptedNoDelay) {
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
  }
  connections.open(ctx, std::move(sock));
  accept();
}

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

size_t Limits::bodyLimitFor(std::string_view path) const {
  for (const auto& [p, bytes] : largerBodies) {
    if (p == path) return bytes;
  }
  return maxBodyBytes;
}

void Server::allowLargerBody(const std::string& path, size_t maxBytes) {
  impl_->limits.largerBodies.emplace_back(path, maxBytes);
}

size_t Server::bodyLimitFor(std::string_view path) const { return impl_->limits.bodyLimitFor(path); }

Server::~Server() {
  stop();
  impl_->pool.shutdown();
}

void Server::route(std::string_view method, const std::string& pattern, Handler handler, Cost cost) {
  impl_->router.add(method, pattern, std::move(handler), cost);
}

void Server::setPreRouting(PreRouting pre) { impl_->preRouting = std::move(pre); }

Result<int> Server::bind(const std::string& host, int port) {
  Impl& s = *impl_;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (bare.empty()) {
    endpoints.emplace_back(tcp::v4(), static_cast<uint16_t>(port));
  } else if (auto addr = asio::ip::make_address(bare, ec); !ec) {
    endpoints.emplace_back(addr, static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(s.ioc);
    auto found = resolver.resolve(bare, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) return Error::make(fmt::format("lookup {}: {}", bare, ec.message()));
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  boost::system::error_code last = boost::system::errc::make_error_code(boost::system::errc::address_not_available);
  std::string step = "bind";
  for (const auto& ep : endpoints) {
    s.acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      step = "socket";
      continue;
    }
    platform::setExclusiveListenOptions(static_cast<intptr_t>(s.acceptor.native_handle()));
    s.acceptedNoDelay = platform::setNoDelayForAccepted(static_cast<intptr_t>(s.acceptor.native_handle()));
    s.acceptor.bind(ep, ec);
    if (!ec) {
      step = "listen";
      s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      const int bound = s.acceptor.local_endpoint(ec).port();
      if (!ec) {
        s.accept();
        return bound;
      }
    }
    last = ec;
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
  }
  return Error::make(fmt::format("{}: {}", step, last.message()));
}

void Server::run() {
  impl_->serving.store(true);
  impl_->ioc.run();
  // Requests in flight finish before the caller goes on to free what their
  // handlers use.
  impl_->pool.shutdown();
  impl_->serving.store(false);
}

void Server::stop() { impl_->ioc.stop(); }

bool Server::running() const { return impl_->serving.load() && !impl_->ioc.stopped(); }

size_t Server::connectionCount() const { return impl_->connections.count(); }

}  // namespace orv::agent::http
