/*
 * Splits an address at its last colon and puts one together again, with brackets when the host
 * contains a colon.
 */
#include "common/hostport.hpp"

#include <fmt/format.h>

namespace orv {

Result<HostPort> parseHostPort(std::string_view hostport) {
  const auto invalid = [hostport](std::string_view why) {
    return Error::make(fmt::format("address {}: {}", hostport, why));
  };
  // The last colon, since a bracketed IPv6 host has colons of its own: "[::1]:80" gives host "::1"
  // and port 80.
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return invalid("missing port");
  std::string_view host = hostport.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return invalid("missing ']'");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":]") != std::string_view::npos) {
    return invalid("too many colons");
  }
  const std::string_view digits = hostport.substr(colon + 1);
  if (digits.empty()) return invalid("missing port");
  uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid("invalid port");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so value cannot pass 655359 and a long run of digits cannot wrap
    // round to a valid port.
    if (value > 65535) return invalid("invalid port");
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace orv
