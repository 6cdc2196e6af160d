#include "proxy/upstream.hpp"

#include <fmt/format.h>

#include "proxy/socks5.hpp"
#include "proxy/tcp.hpp"

namespace orv::proxy {

namespace {

// The exchange after the TCP connect; the caller closes the connection on error.
asio::awaitable<Error> negotiateUpstream(tcp::socket& up, const std::string& user, const std::string& pass,
                                         const std::string& raw) {
  const char offer[3] = {0x05, 0x01, static_cast<char>(user.empty() ? kMethodNoAuth : kMethodUserPass)};
  if (auto err = co_await writeAll(up, std::string_view(offer, 3))) co_return err;
  auto sel = co_await readN(up, 2);
  if (!sel) co_return sel.error();
  if (static_cast<uint8_t>((*sel)[0]) != 0x05) co_return Error::make("upstream not socks5");
  const uint8_t method = static_cast<uint8_t>((*sel)[1]);
  if (method == kMethodUserPass) {
    // Lengths fit one byte: longer credentials are refused at start.
    std::string auth;
    auth.push_back(0x01);
    auth.push_back(static_cast<char>(user.size()));
    auth += user;
    auth.push_back(static_cast<char>(pass.size()));
    auth += pass;
    if (auto err = co_await writeAll(up, auth)) co_return err;
    auto status = co_await readN(up, 2);
    if (!status) co_return status.error();
    if ((*status)[1] != 0x00) co_return Error::make("upstream auth rejected");
  } else if (method != kMethodNoAuth) {
    co_return Error::make(fmt::format("upstream chose method {}", method));
  }
  std::string req("\x05\x01\x00", 3);
  req += raw;
  if (auto err = co_await writeAll(up, req)) co_return err;
  auto head = co_await readN(up, 4);
  if (!head) co_return head.error();
  const uint8_t rep = static_cast<uint8_t>((*head)[1]);
  if (rep != 0x00) co_return Error::make(fmt::format("upstream CONNECT failed (rep={})", rep));
  size_t rest = 0;
  switch (static_cast<uint8_t>((*head)[3])) {
    case 0x01:
      rest = 6;
      break;
    case 0x03: {
      auto len = co_await readN(up, 1);
      if (!len) co_return len.error();
      rest = static_cast<size_t>(static_cast<uint8_t>((*len)[0])) + 2;
      break;
    }
    case 0x04:
      rest = 18;
      break;
    default:
      co_return Error::make("upstream bad reply ATYP");
  }
  auto bound = co_await readN(up, rest);
  if (!bound) co_return bound.error();
  co_return Error{};
}

}  // namespace

asio::awaitable<Result<tcp::socket>> dialUpstream(std::string upstream, std::string user, std::string pass,
                                                  std::string raw) {
  auto conn = co_await dialHostPort(upstream, kUpstreamDialTimeout);
  if (!conn) co_return conn.error();
  tcp::socket up = std::move(*conn);
  if (auto err = co_await negotiateUpstream(up, user, pass, raw)) {
    asio::error_code ec;
    up.close(ec);
    co_return err;
  }
  co_return std::move(up);
}

}  // namespace orv::proxy
