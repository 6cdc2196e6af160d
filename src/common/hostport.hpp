#pragma once
// "host:port" addresses, the one form every program here writes them in:
// IPv6 hosts in brackets, the port a decimal number.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orv {

struct HostPort {
  std::string host;  // without brackets; empty for "all addresses"
  uint16_t port = 0;
};

// Splits "host:port" or "[v6]:port". The port is one or more decimal digits
// with a value up to 65535 (0 included); a bare IPv6 address, a missing or
// non-numeric port and a port above 65535 are errors.
Result<HostPort> parseHostPort(std::string_view hostport);

// The address text again: "host:port", "[v6]:port" for hosts with a colon.
std::string joinHostPort(std::string_view host, uint16_t port);

}  // namespace orv
