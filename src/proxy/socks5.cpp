/*
 * Carries the server half of a SOCKS5 handshake over one socket as coroutines. The steps pull
 * messages through a HandshakeReader, which runs a parser over its buffer and calls receive
 * whenever the parser wants more; answers go out through writeAll. All steps of a connection must
 * share that reader, since bytes of a later message may already sit in its buffer. An Error that
 * tests false means success.
 */
#include "proxy/socks5.hpp"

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

Error socketError(const error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::eof) return errEOF();
  return Error::make(ec.message());
}

asio::awaitable<Result<std::string>> readN(tcp::socket& c, size_t n) {
  std::string buf(n, '\0');
  if (n == 0) co_return buf;
  error_code ec;
  const size_t got = co_await asio::async_read(c, asio::buffer(buf), nothrow(ec));
  if (ec) {
    // The count tells the two endings apart: with n = 4, an end after 0 bytes is EOF and after 3
    // bytes unexpected EOF.
    if (ec == asio::error::eof) co_return got == 0 ? errEOF() : errUnexpectedEOF();
    co_return socketError(ec);
  }
  co_return buf;
}

asio::awaitable<Error> writeAll(tcp::socket& c, std::string_view bytes) {
  error_code ec;
  co_await asio::async_write(c, asio::buffer(bytes.data(), bytes.size()), nothrow(ec));
  co_return socketError(ec);
}

asio::awaitable<Error> HandshakeReader::receive(size_t needed, size_t fieldStart) {
  if (needed > buf_.size()) co_return Error::make("handshake message too long");
  // With begin_ 1000 and needed 100, the message would end at 1100, past the 1024 bytes, so the
  // unread part moves to the front. As fewer than `needed` bytes are held, at least one byte is
  // then free to receive into.
  if (begin_ + needed > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  error_code ec;
  const size_t got = co_await c_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), nothrow(ec));
  end_ += got;
  if (got > 0 || !ec) co_return Error{};
  // A greeting cut after its two-byte head ends where the methods start and gives EOF; cut after
  // one byte, it gives unexpected EOF.
  if (ec == asio::error::eof) co_return end_ - begin_ == fieldStart ? errEOF() : errUnexpectedEOF();
  co_return socketError(ec);
}

asio::awaitable<Error> serverGreeting(HandshakeReader& c, bool authRequired) {
  auto greeting = co_await c.take(parseGreeting);
  if (!greeting) co_return greeting.error();
  const uint8_t wanted = authRequired ? kMethodUserPass : kMethodNoAuth;
  if (greeting->offers(wanted)) co_return co_await writeAll(c.socket(), methodChoice(wanted));
  // The write's own result is dropped, so the caller learns why the client was refused.
  co_await writeAll(c.socket(), methodChoice(kMethodNone));
  co_return Error::make("client offered no acceptable auth method");
}

asio::awaitable<Error> serverAuth(HandshakeReader& c, std::string_view user, std::string_view pass) {
  auto got = co_await c.take(parseUserPass);
  if (!got) co_return got.error();
  // Both comparisons always run and neither stops at the first differing
  // byte, so the answer's timing tells a guesser nothing.
  const bool userOk = platform::constantTimeEqual(got->user, user);
  const bool passOk = platform::constantTimeEqual(got->pass, pass);
  if (userOk && passOk) co_return co_await writeAll(c.socket(), userPassStatus(true));
  co_await writeAll(c.socket(), userPassStatus(false));
  co_return Error::make("auth failed for user " + got->user);
}

asio::awaitable<Result<SocksRequest>> readRequest(HandshakeReader& c) { co_return co_await c.take(parseRequest); }

asio::awaitable<Error> reply(tcp::socket& c, uint8_t status) { co_return co_await writeAll(c, replyMessage(status)); }

}  // namespace orv::proxy
