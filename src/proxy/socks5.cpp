#include "proxy/socks5.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/crypto.hpp"

namespace orv::proxy {

const Error& errEOF() {
  static const Error e = Error::make("EOF");
  return e;
}

const Error& errUnexpectedEOF() {
  static const Error e = Error::make("unexpected EOF");
  return e;
}

Error socketError(const asio::error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::eof) return errEOF();
  return Error::make(ec.message());
}

asio::awaitable<Result<std::string>> readN(tcp::socket& c, size_t n) {
  std::string buf(n, '\0');
  if (n == 0) co_return buf;
  auto [ec, got] = co_await asio::async_read(c, asio::buffer(buf), useNothrow);
  if (ec) {
    if (ec == asio::error::eof) co_return got == 0 ? errEOF() : errUnexpectedEOF();
    co_return socketError(ec);
  }
  co_return buf;
}

asio::awaitable<Error> writeAll(tcp::socket& c, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(c, asio::buffer(bytes.data(), bytes.size()), useNothrow);
  (void)n;
  co_return socketError(ec);
}

asio::awaitable<Result<std::string_view>> HandshakeReader::read(size_t n) {
  if (n > buf_.size()) co_return Error::make("handshake field too long");
  if (end_ - begin_ < n && begin_ + n > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < n) {
    auto [ec, got] = co_await c_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), useNothrow);
    end_ += got;
    if (ec && end_ - begin_ < n) {
      if (ec == asio::error::eof) co_return end_ == begin_ ? errEOF() : errUnexpectedEOF();
      co_return socketError(ec);
    }
  }
  const std::string_view taken(buf_.data() + begin_, n);
  begin_ += n;
  co_return taken;
}

asio::awaitable<Error> serverGreeting(HandshakeReader& c, bool authRequired) {
  auto head = co_await c.read(2);
  if (!head) co_return head.error();
  if (static_cast<uint8_t>((*head)[0]) != 0x05) co_return Error::make("not socks5");
  auto methods = co_await c.read(static_cast<uint8_t>((*head)[1]));
  if (!methods) co_return methods.error();
  const char wanted = static_cast<char>(authRequired ? kMethodUserPass : kMethodNoAuth);
  if (methods->find(wanted) != std::string_view::npos) {
    const char sel[2] = {0x05, wanted};
    co_return co_await writeAll(c.socket(), std::string_view(sel, 2));
  }
  const char none[2] = {0x05, static_cast<char>(kMethodNone)};
  co_await writeAll(c.socket(), std::string_view(none, 2));
  co_return Error::make("client offered no acceptable auth method");
}

asio::awaitable<Error> serverAuth(HandshakeReader& c, std::string_view user, std::string_view pass) {
  auto head = co_await c.read(2);
  if (!head) co_return head.error();
  if (static_cast<uint8_t>((*head)[0]) != 0x01) co_return Error::make("bad auth version");
  auto nameView = co_await c.read(static_cast<uint8_t>((*head)[1]));
  if (!nameView) co_return nameView.error();
  const std::string name(*nameView);  // the next read may move the buffer
  auto plen = co_await c.read(1);
  if (!plen) co_return plen.error();
  auto password = co_await c.read(static_cast<uint8_t>((*plen)[0]));
  if (!password) co_return password.error();
  // Both comparisons always run and neither stops at the first differing
  // byte, so the answer's timing tells a guesser nothing.
  const bool userOk = platform::constantTimeEqual(name, user);
  const bool passOk = platform::constantTimeEqual(*password, pass);
  if (userOk && passOk) co_return co_await writeAll(c.socket(), std::string_view("\x01\x00", 2));
  co_await writeAll(c.socket(), std::string_view("\x01\x01", 2));
  co_return Error::make("auth failed for user " + name);
}

std::string hostText(uint8_t atyp, std::string_view addr) {
  if (atyp == 0x01 && addr.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), addr.data(), 4);
    return asio::ip::address_v4(b).to_string();
  }
  if (atyp == 0x04 && addr.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), addr.data(), 16);
    const asio::ip::address_v6 a6(b);
    if (a6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a6).to_string();
    return a6.to_string();
  }
  return std::string(addr);
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

asio::awaitable<Result<SocksRequest>> readRequest(HandshakeReader& c) {
  auto head = co_await c.read(4);
  if (!head) co_return head.error();
  if (static_cast<uint8_t>((*head)[0]) != 0x05) co_return Error::make("not socks5 request");
  SocksRequest req;
  req.cmd = static_cast<uint8_t>((*head)[1]);
  const uint8_t atyp = static_cast<uint8_t>((*head)[3]);
  req.raw.push_back(static_cast<char>(atyp));
  std::string addr;
  switch (atyp) {
    case 0x01:
    case 0x04: {
      auto a = co_await c.read(atyp == 0x01 ? 4 : 16);
      if (!a) co_return a.error();
      addr = *a;
      req.raw += addr;
      break;
    }
    case 0x03: {
      auto len = co_await c.read(1);
      if (!len) co_return len.error();
      req.raw += *len;
      auto name = co_await c.read(static_cast<uint8_t>(req.raw.back()));
      if (!name) co_return name.error();
      addr = *name;
      req.raw += addr;
      break;
    }
    default:
      co_return Error::make(fmt::format("unknown ATYP {}", atyp));
  }
  auto port = co_await c.read(2);
  if (!port) co_return port.error();
  req.raw += *port;
  const uint16_t portNum =
      static_cast<uint16_t>((static_cast<uint8_t>((*port)[0]) << 8) | static_cast<uint8_t>((*port)[1]));
  req.hostport = joinHostPort(hostText(atyp, addr), portNum);
  co_return req;
}

asio::awaitable<Error> reply(tcp::socket& c, uint8_t status) {
  const char msg[10] = {0x05, static_cast<char>(status), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  co_return co_await writeAll(c, std::string_view(msg, sizeof msg));
}

}  // namespace orv::proxy
