/*
 * Opens a TCP connection to a SOCKS5 relay, takes it through the method choice, the optional
 * user/password step and the CONNECT request, and returns the socket. dialUpstream owns the
 * socket; negotiateUpstream only borrows it and reports an Error that tests false on success. Each
 * step waits for its reply before the next message is written.
 */
#include "proxy/upstream.hpp"

#include <fmt/format.h>

#include "proxy/socks5.hpp"
#include "proxy/tcp.hpp"

namespace orv::proxy {

namespace {

// The exchange after the TCP connect; the caller closes the connection on error.
asio::awaitable<Error> negotiateUpstream(tcp::socket& up, const std::string& user, const std::string& pass,
                                         const std::string& raw) {
  // A single method is offered, and the user alone decides which: a password given with an empty
  // user still leads to kMethodNoAuth.
  if (auto err = co_await writeAll(up, methodOffer(user.empty() ? kMethodNoAuth : kMethodUserPass))) co_return err;
  auto method = co_await readMessage(up, parseMethodChoice);
  if (!method) {
    // Only a malformed reply is reworded, with the parse error kept as its cause; other read
    // errors go back unchanged.
    if (!method.error().is(errMalformedMessage())) co_return method.error();
    co_return Error::withCause("upstream not socks5", method.error());
  }
  if (*method == kMethodUserPass) {
    // Lengths fit one byte: longer credentials are refused at start.
    if (auto err = co_await writeAll(up, userPassMessage(user, pass))) co_return err;
    auto status = co_await readMessage(up, parseUserPassStatus);
    if (!status) co_return status.error();
    if (*status != kUserPassSuccess) co_return Error::make("upstream auth rejected");
  } else if (*method != kMethodNoAuth) {
    co_return Error::make(fmt::format("upstream chose method {}", *method));
  }
  if (auto err = co_await writeAll(up, connectRequest(raw))) co_return err;
  auto reply = co_await readMessage(up, parseConnectReply);
  if (!reply) {
    if (!reply.error().is(errMalformedMessage())) co_return reply.error();
    co_return Error::withCause("upstream bad reply ATYP", reply.error());
  }
  if (reply->rep != kRepSucceeded) co_return Error::make(fmt::format("upstream CONNECT failed (rep={})", reply->rep));
  co_return Error{};
}

}  // namespace

asio::awaitable<Result<tcp::socket>> dialUpstream(std::string upstream, std::string user, std::string pass,
                                                  std::string raw) {
  // This limit covers the name lookup and the TCP connect together, not the negotiation that
  // follows.
  auto conn = co_await dialHostPort(upstream, kUpstreamDialTimeout);
  if (!conn) co_return conn.error();
  tcp::socket up = std::move(*conn);
  if (auto err = co_await negotiateUpstream(up, user, pass, raw)) {
    // The close takes its own error code, so a failing close neither throws nor replaces the
    // negotiation's error.
    error_code ec;
    up.close(ec);
    co_return err;
  }
  co_return std::move(up);
}

}  // namespace orv::proxy
