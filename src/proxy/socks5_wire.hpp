#pragma once
// SOCKS5 messages as bytes (RFC 1928, RFC 1929 user/password), apart from any
// connection: parsers that take what has arrived so far and say whether it
// holds a whole message, needs more bytes, or can never become a valid one,
// and builders for the messages this relay sends. Both sides use them: the
// server side (socks5.cpp) for what clients send, the upstream client
// (upstream.cpp) for what the upstream relay answers.
//
// A parser checks a message field by field in the order the fields arrive
// and judges a field only once it is complete, so a connection that ends
// early gives an end-of-stream error, never a verdict on bytes still missing.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orv::proxy {

inline constexpr uint8_t kSocksVersion = 0x05;
inline constexpr uint8_t kUserPassVersion = 0x01;  // RFC 1929 sub-negotiation

// Methods of the negotiation.
inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kMethodNone = 0xFF;  // none of the offered methods is acceptable

// User/password status.
inline constexpr uint8_t kUserPassSuccess = 0x00;
inline constexpr uint8_t kUserPassFailure = 0x01;

inline constexpr uint8_t kCmdConnect = 0x01;

// Address types.
inline constexpr uint8_t kAtypIPv4 = 0x01;
inline constexpr uint8_t kAtypName = 0x03;
inline constexpr uint8_t kAtypIPv6 = 0x04;

// Reply codes this relay sends.
inline constexpr uint8_t kRepSucceeded = 0x00;
inline constexpr uint8_t kRepConnectFailed = 0x05;  // target or upstream unreachable or refusing
inline constexpr uint8_t kRepCommandUnsupported = 0x07;

// The reply is always ten bytes: 05 REP 00 01 and the bound address 0.0.0.0:0.
inline constexpr size_t kReplySize = 10;

// The cause of every malformed-message error, so a caller can tell a peer
// that speaks something else from a connection that failed.
const Error& errMalformedMessage();

enum class ParseStatus {
  complete,    // `value` holds the message, which took `size` bytes
  incomplete,  // more bytes are needed: at least `size` in all
  malformed,   // `error` says why (caused by errMalformedMessage); more bytes cannot mend it
};

template <class T>
struct Parsed {
  ParseStatus status = ParseStatus::incomplete;
  T value{};
  // complete: the message's length. incomplete: the length needed before the
  // message can be judged further (the end of the field being read).
  size_t size = 0;
  // incomplete: where the field being read starts; input that ends exactly
  // there ended between fields, anywhere else inside one.
  size_t fieldStart = 0;
  Error error;

  bool complete() const { return status == ParseStatus::complete; }
  bool incomplete() const { return status == ParseStatus::incomplete; }
  bool malformed() const { return status == ParseStatus::malformed; }
};

// The client's method offer: VER 05, NMETHODS, METHODS.
struct SocksGreeting {
  std::bitset<256> methods;  // the methods offered
  bool offers(uint8_t method) const { return methods.test(method); }
};

// The client's user/password request: VER 01, ULEN, UNAME, PLEN, PASSWD.
struct UserPassRequest {
  std::string user;
  std::string pass;
};

// The client's request: VER 05, CMD, RSV, ATYP, DST.ADDR, DST.PORT.
struct SocksRequest {
  uint8_t cmd = 0;
  std::string hostport;  // "host:port", an IPv6 host in brackets
  std::string raw;       // ATYP, DST.ADDR, DST.PORT exactly as received
};

// The upstream's reply to CONNECT: VER, REP, RSV, ATYP, BND.ADDR, BND.PORT.
// VER and RSV are not judged, the bound address is skipped.
struct ConnectReply {
  uint8_t rep = 0;
};

// What a client sends (read by the server side).
// Errors: "not socks5".
Parsed<SocksGreeting> parseGreeting(std::string_view in);
// Errors: "bad auth version".
Parsed<UserPassRequest> parseUserPass(std::string_view in);
// The command is returned as received, not judged. Errors: "not socks5
// request", "unknown ATYP %d".
Parsed<SocksRequest> parseRequest(std::string_view in);

// What the upstream answers (read by the client side).
// The selected method (VER must be 05). Errors: "not socks5".
Parsed<uint8_t> parseMethodChoice(std::string_view in);
// The user/password STATUS (the version byte is not judged).
Parsed<uint8_t> parseUserPassStatus(std::string_view in);
// A reply whose REP is not 00 is complete after its fourth byte: what follows
// is of no use to a relay that ends the connection. Errors: "bad reply ATYP".
Parsed<ConnectReply> parseConnectReply(std::string_view in);

// The messages this relay sends.
std::string methodChoice(uint8_t method);                              // 05 METHOD
std::string userPassStatus(bool ok);                                   // 01 00 or 01 01
std::string replyMessage(uint8_t rep);                                 // the fixed ten-byte reply
std::string methodOffer(uint8_t method);                               // 05 01 METHOD
// 01 ULEN UNAME PLEN PASSWD; each must fit its one-byte length (refused at start).
std::string userPassMessage(std::string_view user, std::string_view pass);
std::string connectRequest(std::string_view raw);                      // 05 01 00 and ATYP onwards

// The host text of a request address: dotted IPv4 for 01 (and for an
// IPv4-mapped address under 04), RFC 5952 text for 04, the name unchanged for 03.
std::string hostText(uint8_t atyp, std::string_view addr);

}  // namespace orv::proxy
