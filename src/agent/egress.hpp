#pragma once
// The public exit address seen through a SOCKS5 listener.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace orv::agent {

struct EgressInfo {
  std::string ip;
  std::string country;  // as the service names it: "Japan" or "JP"
  std::string region;
  std::string city;
  std::string label;
  // ISO 3166-1 alpha-2 in upper case ("JP"), the same from every service;
  // empty when the service gave none, which says nothing about the country.
  std::string countryCode;
};

// {"ip","country","region","city","label","countryCode"} in that order, all
// present.
json::Ordered toJson(const EgressInfo& e);

// The code in upper case when `text` is two ASCII letters, else empty.
std::string isoCountryCode(std::string_view text);

// The address in its usual text form ("2001:db8::1") when `text` is an IPv4
// or IPv6 address (without a zone), else nothing.
std::optional<std::string> canonicalAddress(std::string_view text);

// Asks the lookup services through the SOCKS5 listener at `socksAddr`
// (host:port) in parallel and returns the first usable answer.
Result<EgressInfo> detectEgress(const std::string& socksAddr);

}  // namespace orv::agent
