#pragma once
// The server side of the SOCKS5 exchange (RFC 1928, RFC 1929 user/password),
// used by both modes: method negotiation, the user/password sub-negotiation,
// the request and the fixed ten-byte reply. The steps read through one
// HandshakeReader, apply no time-out and never close the connection; after an
// error the caller closes it without a SOCKS reply.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "proxy/asio.hpp"

namespace orv::proxy {

// The stream ended before the first byte of a read.
const Error& errEOF();
// The stream ended in the middle of a read.
const Error& errUnexpectedEOF();

// Reply codes this relay sends.
inline constexpr uint8_t kRepSucceeded = 0x00;
inline constexpr uint8_t kRepConnectFailed = 0x05;   // target or upstream unreachable or refusing
inline constexpr uint8_t kRepCommandUnsupported = 0x07;

inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kMethodNone = 0xFF;

struct SocksRequest {
  uint8_t cmd = 0;
  std::string hostport;  // "host:port", an IPv6 host in brackets
  std::string raw;       // ATYP, DST.ADDR, DST.PORT exactly as received
};

// Turns an error code of a socket operation into an Error ("EOF" for the
// end of the stream).
Error socketError(const asio::error_code& ec);

// Reads exactly n bytes.
asio::awaitable<Result<std::string>> readN(tcp::socket& c, size_t n);
// Writes all of `bytes`.
asio::awaitable<Error> writeAll(tcp::socket& c, std::string_view bytes);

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
  // Exactly n bytes (at most the buffer's size); the view is valid until the
  // next read. errEOF when the stream ended before the first of them,
  // errUnexpectedEOF when it ended among them.
  asio::awaitable<Result<std::string_view>> read(size_t n);
  std::string_view rest() const { return {buf_.data() + begin_, end_ - begin_}; }

 private:
  tcp::socket& c_;
  std::array<char, 512> buf_{};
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

// The host text of a request address: dotted IPv4 for 01 (and for an
// IPv4-mapped address under 04), RFC 5952 text for 04, the name unchanged for 03.
std::string hostText(uint8_t atyp, std::string_view addr);
// "host:port", with the host in brackets when it contains a colon.
std::string joinHostPort(std::string_view host, uint16_t port);

}  // namespace orv::proxy
