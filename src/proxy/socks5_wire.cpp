/*
 * Turns SOCKS5 bytes into values and values into bytes without touching a socket. Each parser
 * walks the input from its front with a new Fields and remembers nothing between calls, so after
 * an incomplete answer the caller passes the same bytes again with more behind them. The sizes in
 * the answer tell the caller how far to read or how much to consume. The builders return complete
 * messages ready to be written.
 */
#include "proxy/socks5_wire.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "common/hostport.hpp"
#include "proxy/asio.hpp"

namespace orv::proxy {

namespace {

// Where char is signed, a length byte of 200 would otherwise widen to a negative number.
uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Walks a message field by field.
class Fields {
 public:
  explicit Fields(std::string_view in) : in_(in) {}

  // The next n bytes, or nothing when they have not all arrived yet.
  std::optional<std::string_view> take(size_t n) {
    // pos_ never passes the end of the input, so the subtraction cannot wrap. A field of zero
    // bytes is always there, and a failed take leaves pos_ at the field's start, which missing()
    // relies on.
    if (in_.size() - pos_ < n) return std::nullopt;
    const std::string_view field = in_.substr(pos_, n);
    pos_ += n;
    return field;
  }

  size_t taken() const { return pos_; }

  // The answer when the n bytes of the next field have not all arrived.
  template <class T>
  Parsed<T> missing(size_t n) const {
    // Expects the same n as the take that just failed. For a user/password request with ULEN 5 of
    // which four bytes have arrived, fieldStart is 2 and size 7.
    Parsed<T> p;
    p.status = ParseStatus::incomplete;
    p.size = pos_ + n;
    p.fieldStart = pos_;
    return p;
  }

  // The answer once every field has been taken.
  template <class T>
  Parsed<T> done(T value) const {
    Parsed<T> p;
    p.status = ParseStatus::complete;
    p.value = std::move(value);
    // The bytes walked, not the input's length: whatever follows belongs to the next message and
    // must stay with the caller.
    p.size = pos_;
    return p;
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

template <class T>
Parsed<T> malformed(std::string message) {
  Parsed<T> p;
  p.status = ParseStatus::malformed;
  p.error = Error::withCause(std::move(message), errMalformedMessage());
  return p;
}

// The length of DST.ADDR / BND.ADDR for a fixed-size address type, 0 for a
// name (which carries its own length byte) and for unknown types.
size_t fixedAddressSize(uint8_t atyp) {
  if (atyp == kAtypIPv4) return 4;
  if (atyp == kAtypIPv6) return 16;
  return 0;
}

// Has to be asked before fixedAddressSize, whose 0 for an unknown type would pass as an empty
// address.
bool knownAtyp(uint8_t atyp) { return atyp == kAtypIPv4 || atyp == kAtypName || atyp == kAtypIPv6; }

}  // namespace

const Error& errMalformedMessage() {
  static const Error e = Error::make("malformed SOCKS5 message");
  return e;
}

// For 05 02 00 the head announces two methods but only one is there, so the answer is incomplete
// with size 4 and fieldStart 2. A count of zero completes with an empty set.
Parsed<SocksGreeting> parseGreeting(std::string_view in) {
  Fields f(in);
  const auto head = f.take(2);
  if (!head) return f.missing<SocksGreeting>(2);
  if (byteAt(*head, 0) != kSocksVersion) return malformed<SocksGreeting>("not socks5");
  const size_t count = byteAt(*head, 1);
  const auto methods = f.take(count);
  if (!methods) return f.missing<SocksGreeting>(count);
  SocksGreeting g;
  // The cast keeps a method such as FF at index 255; a negative char would become a huge index, on
  // which bitset::set throws. Repeated methods fall together.
  for (const char m : *methods) g.methods.set(static_cast<uint8_t>(m));
  return f.done(std::move(g));
}

Parsed<UserPassRequest> parseUserPass(std::string_view in) {
  Fields f(in);
  const auto head = f.take(2);
  if (!head) return f.missing<UserPassRequest>(2);
  if (byteAt(*head, 0) != kUserPassVersion) return malformed<UserPassRequest>("bad auth version");
  const size_t ulen = byteAt(*head, 1);
  const auto user = f.take(ulen);
  if (!user) return f.missing<UserPassRequest>(ulen);
  const auto plen = f.take(1);
  if (!plen) return f.missing<UserPassRequest>(1);
  const auto pass = f.take(byteAt(*plen, 0));
  if (!pass) return f.missing<UserPassRequest>(byteAt(*plen, 0));
  // The fields are views into the caller's buffer, which a later receive may shift or overwrite,
  // so the request takes copies. Empty names and passwords are accepted here.
  return f.done(UserPassRequest{std::string(*user), std::string(*pass)});
}

Parsed<SocksRequest> parseRequest(std::string_view in) {
  Fields f(in);
  const auto head = f.take(4);
  if (!head) return f.missing<SocksRequest>(4);
  if (byteAt(*head, 0) != kSocksVersion) return malformed<SocksRequest>("not socks5 request");
  const uint8_t atyp = byteAt(*head, 3);
  // Judged before the address is read, because the type decides how its length is found.
  if (!knownAtyp(atyp)) return malformed<SocksRequest>(fmt::format("unknown ATYP {}", atyp));
  std::string_view addr;
  if (atyp == kAtypName) {
    const auto len = f.take(1);
    if (!len) return f.missing<SocksRequest>(1);
    const auto name = f.take(byteAt(*len, 0));
    if (!name) return f.missing<SocksRequest>(byteAt(*len, 0));
    addr = *name;
  } else {
    const size_t size = fixedAddressSize(atyp);
    const auto fixed = f.take(size);
    if (!fixed) return f.missing<SocksRequest>(size);
    addr = *fixed;
  }
  const auto port = f.take(2);
  if (!port) return f.missing<SocksRequest>(2);
  SocksRequest req;
  req.cmd = byteAt(*head, 1);
  // Skips VER, CMD and RSV. An IPv4 request takes 10 bytes, of which raw keeps the last 7: type,
  // four address bytes and port.
  req.raw.assign(in.substr(3, f.taken() - 3));  // ATYP to the end of the port
  // The port arrives high byte first: 1F 90 becomes 0x1F90, which is 8080.
  const auto portNum = static_cast<uint16_t>((byteAt(*port, 0) << 8) | byteAt(*port, 1));
  req.hostport = joinHostPort(hostText(atyp, addr), portNum);
  return f.done(std::move(req));
}

Parsed<uint8_t> parseMethodChoice(std::string_view in) {
  Fields f(in);
  const auto sel = f.take(2);
  if (!sel) return f.missing<uint8_t>(2);
  if (byteAt(*sel, 0) != kSocksVersion) return malformed<uint8_t>("not socks5");
  return f.done(byteAt(*sel, 1));
}

Parsed<uint8_t> parseUserPassStatus(std::string_view in) {
  Fields f(in);
  const auto status = f.take(2);
  if (!status) return f.missing<uint8_t>(2);
  return f.done(byteAt(*status, 1));
}

Parsed<ConnectReply> parseConnectReply(std::string_view in) {
  Fields f(in);
  const auto head = f.take(4);
  if (!head) return f.missing<ConnectReply>(4);
  const ConnectReply reply{byteAt(*head, 1)};
  // Comes before the address type is looked at, so a refusal carrying an unknown type still
  // delivers its code instead of counting as malformed.
  if (reply.rep != kRepSucceeded) return f.done(reply);
  const uint8_t atyp = byteAt(*head, 3);
  if (!knownAtyp(atyp)) return malformed<ConnectReply>("bad reply ATYP");
  if (atyp == kAtypName) {
    const auto len = f.take(1);
    if (!len) return f.missing<ConnectReply>(1);
    // Address and port are skipped as one field, so a name of 9 bytes needs 11 more. A stream that
    // ends between the two therefore counts as ending inside a field.
    const size_t rest = static_cast<size_t>(byteAt(*len, 0)) + 2;
    if (!f.take(rest)) return f.missing<ConnectReply>(rest);
  } else {
    const size_t rest = fixedAddressSize(atyp) + 2;
    if (!f.take(rest)) return f.missing<ConnectReply>(rest);
  }
  return f.done(reply);
}

std::string methodChoice(uint8_t method) {
  // The braces select the initializer-list constructor, so these are two characters and not a
  // count and a fill character.
  return {static_cast<char>(kSocksVersion), static_cast<char>(method)};
}

std::string userPassStatus(bool ok) {
  return {static_cast<char>(kUserPassVersion), static_cast<char>(ok ? kUserPassSuccess : kUserPassFailure)};
}

std::string replyMessage(uint8_t rep) {
  // The zero fill already supplies RSV, the address and the port; status 05 gives 05 05 00 01 and
  // six zero bytes.
  std::string msg(kReplySize, '\0');
  msg[0] = static_cast<char>(kSocksVersion);
  msg[1] = static_cast<char>(rep);
  msg[3] = static_cast<char>(kAtypIPv4);
  return msg;
}

std::string methodOffer(uint8_t method) {
  // The middle 1 is the number of methods offered.
  return {static_cast<char>(kSocksVersion), 1, static_cast<char>(method)};
}

std::string userPassMessage(std::string_view user, std::string_view pass) {
  std::string msg;
  msg.reserve(3 + user.size() + pass.size());
  msg.push_back(static_cast<char>(kUserPassVersion));
  msg.push_back(static_cast<char>(user.size()));
  msg += user;
  msg.push_back(static_cast<char>(pass.size()));
  msg += pass;
  return msg;
}

// `raw` must begin with the address type, the form parseRequest stores, so the target goes out
// byte for byte without being encoded again.
std::string connectRequest(std::string_view raw) {
  std::string msg{static_cast<char>(kSocksVersion), static_cast<char>(kCmdConnect), 0};
  msg += raw;
  return msg;
}

std::string hostText(uint8_t atyp, std::string_view addr) {
  // The length checks protect the fixed-size copies below; an address whose length does not match
  // its type falls through to the last line unchanged.
  if (atyp == kAtypIPv4 && addr.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), addr.data(), 4);
    return asio::ip::address_v4(b).to_string();
  }
  if (atyp == kAtypIPv6 && addr.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), addr.data(), 16);
    const asio::ip::address_v6 a6(b);
    if (a6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a6).to_string();
    return a6.to_string();
  }
  return std::string(addr);
}

}  // namespace orv::proxy
