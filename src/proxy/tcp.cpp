#include "proxy/tcp.hpp"

#include <fmt/format.h>

#include <variant>

#include "common/hostport.hpp"
#include "platform/listen_socket.hpp"

namespace orv::proxy {

using namespace asio::experimental::awaitable_operators;

namespace {

Error dialError(const std::string& addr, const std::string& reason) {
  return Error::make(fmt::format("dial tcp {}: {}", addr, reason));
}

}  // namespace

std::optional<asio::ip::address> parseIpLiteral(const std::string& host) {
  asio::error_code ec;
  // Zone suffixes ("fe80::1%eth0") are names to the resolver, not literals.
  if (host.find('%') != std::string::npos) return std::nullopt;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return addr;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

asio::awaitable<Result<tcp::socket>> dialEndpoint(tcp::endpoint ep, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  // The limit cancels the connect. The timer's handler touches the socket
  // only when the time really ran out; then this task lets that handler run
  // before going on, so it never sees a socket that has moved away.
  asio::steady_timer timer(ex, limit);
  timer.async_wait([&sock](const asio::error_code& expired) {
    if (!expired) sock.cancel();
  });
  auto [ec] = co_await sock.async_connect(ep, useNothrow);
  if (timer.cancel() == 0) {
    co_await asio::post(ex, asio::use_awaitable);
    if (ec == asio::error::operation_aborted) co_return dialError(endpointText(ep), "i/o timeout");
  }
  if (ec) co_return dialError(endpointText(ep), "connect: " + ec.message());
  asio::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  co_return std::move(sock);
}

asio::awaitable<Result<tcp::socket>> dialHostPort(std::string hostport, std::chrono::milliseconds limit) {
  auto parsed = parseHostPort(hostport);
  if (!parsed) co_return dialError(hostport, "invalid address");
  const std::string host = parsed->host;
  const uint16_t port = parsed->port;
  const std::string portText = std::to_string(port);
  if (const auto ip = parseIpLiteral(host)) co_return co_await dialEndpoint(tcp::endpoint(*ip, port), limit);

  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, limit);
  auto outcome = co_await (resolver.async_resolve(host, portText, tcp::resolver::numeric_service, useNothrow) ||
                           timer.async_wait(useNothrow));
  if (outcome.index() == 1) co_return dialError(hostport, "i/o timeout");
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return dialError(hostport, "lookup " + host + ": " + ec.message());
  Error last = dialError(hostport, "no addresses");
  for (const auto& entry : results) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return dialError(hostport, "i/o timeout");
    auto sock = co_await dialEndpoint(entry.endpoint(), left);
    if (sock) co_return std::move(*sock);
    last = sock.error();
  }
  co_return last;
}

Result<tcp::acceptor> listenTcp(asio::io_context& io, const std::string& addr) {
  auto parsed = parseHostPort(addr);
  if (!parsed) return Error::make(fmt::format("listen tcp {}: invalid address", addr));
  const std::string& host = parsed->host;
  const uint16_t port = parsed->port;
  const std::string portText = std::to_string(port);
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), port);  // dual-stack where IPv6 exists
    candidates.emplace_back(tcp::v4(), port);
  } else if (const auto ip = parseIpLiteral(host)) {
    candidates.emplace_back(*ip, port);
  } else {
    tcp::resolver resolver(io);
    asio::error_code ec;
    auto results = resolver.resolve(host, portText, tcp::resolver::numeric_service, ec);
    if (ec) return Error::make(fmt::format("listen tcp {}: lookup {}: {}", addr, host, ec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  Error last = Error::make(fmt::format("listen tcp {}: no addresses", addr));
  for (const auto& ep : candidates) {
    tcp::acceptor acc(io);
    asio::error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = Error::make(fmt::format("listen tcp {}: socket: {}", addr, ec.message()));
      continue;
    }
    if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    // A restart can take its address at once, yet no other program can
    // take it while this one listens.
    platform::setExclusiveListenOptions(static_cast<intptr_t>(acc.native_handle()));
    acc.bind(ep, ec);
    if (ec) {
      last = Error::make(fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
      if (ec == asio::error::address_in_use) break;
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Error::make(fmt::format("listen tcp {}: listen: {}", addr, ec.message()));
      continue;
    }
    return acc;
  }
  return last;
}

}  // namespace orv::proxy
