#pragma once
// The I/O side of the SOCKS5 exchange. The server side, used by both modes:
// method negotiation, the user/password sub-negotiation, the request and the
// fixed ten-byte reply; the steps read through one HandshakeReader, apply no
// time-out and never close the connection; after an error the caller closes
// it without a SOCKS reply. The messages themselves are parsed and built by
// socks5_wire.hpp.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "proxy/asio.hpp"
#include "proxy/socks5_wire.hpp"

namespace orv::proxy {

// The stream ended before the first byte of a read.
const Error& errEOF();
// The stream ended in the middle of a read.
const Error& errUnexpectedEOF();

// Turns an error code of a socket operation into an Error ("EOF" for the
// end of the stream).
Error socketError(const error_code& ec);

// Reads exactly n bytes.
asio::awaitable<Result<std::string>> readN(tcp::socket& c, size_t n);
// Writes all of `bytes`.
asio::awaitable<Error> writeAll(tcp::socket& c, std::string_view bytes);

// Reads one message with exact reads, so that no byte past it leaves the
// socket: each read asks for what the parser needs next.
template <class T>
asio::awaitable<Result<T>> readMessage(tcp::socket& c, Parsed<T> (*parse)(std::string_view)) {
  std::string buf;
  for (;;) {
    Parsed<T> p = parse(buf);
    if (p.complete()) co_return std::move(p.value);
    if (p.malformed()) co_return std::move(p.error);
    auto more = co_await readN(c, p.size - buf.size());
    if (!more) co_return more.error();
    buf += *more;
  }
}

// The client's side of a handshake, read through a small buffer: a message
// usually arrives in one piece and then takes one receive instead of one per
// field. What the client sent past the request (a client may send its first
// data without waiting for the reply) stays in the buffer as rest(), for the
// caller to pass on. Holds the buffer inline: keep it in a task that ends
// with the handshake, not in one that lives as long as the relay.
class HandshakeReader {
 public:
  explicit HandshakeReader(tcp::socket& c) : c_(c) {}
  tcp::socket& socket() { return c_; }
  // One message: receives until `parse` finds it whole or malformed, and
  // takes exactly its bytes from the buffer. errEOF when the stream ended
  // between two fields of the message (or before it), errUnexpectedEOF when
  // it ended inside one.
  template <class T>
  asio::awaitable<Result<T>> take(Parsed<T> (*parse)(std::string_view)) {
    for (;;) {
      Parsed<T> p = parse(rest());
      if (p.complete()) {
        begin_ += p.size;
        co_return std::move(p.value);
      }
      if (p.malformed()) co_return std::move(p.error);
      if (Error err = co_await receive(p.size, p.fieldStart)) co_return err;
    }
  }
  std::string_view rest() const { return {buf_.data() + begin_, end_ - begin_}; }

 private:
  // One receive into the buffer, after moving what it holds to the front
  // when `needed` bytes would not fit behind it.
  asio::awaitable<Error> receive(size_t needed, size_t fieldStart);

  tcp::socket& c_;
  // Room for the longest message (a user/password request: 513 bytes).
  std::array<char, 1024> buf_{};
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Method negotiation: selects 02 when authRequired, else 00.
asio::awaitable<Error> serverGreeting(HandshakeReader& c, bool authRequired);
// User/password sub-negotiation against the configured credentials.
asio::awaitable<Error> serverAuth(HandshakeReader& c, std::string_view user, std::string_view pass);
// Reads one request; the command is returned as received, not judged.
asio::awaitable<Result<SocksRequest>> readRequest(HandshakeReader& c);
// The fixed ten-byte reply: 05 status 00 01 0.0.0.0:0.
asio::awaitable<Error> reply(tcp::socket& c, uint8_t status);

}  // namespace orv::proxy
