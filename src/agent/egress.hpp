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
  // Where the service places the exit, when it says and what it says is
  // well formed: the IANA time zone ("Asia/Tokyo") and the coordinates in
  // degrees (both or neither).
  std::string timeZone;
  std::optional<double> latitude;
  std::optional<double> longitude;
};

// {"ip","country","region","city","label","countryCode"} in that order, all
// present; then "timeZone" and "latitude", "longitude" when known.
json::Ordered toJson(const EgressInfo& e);
// The other way: the text members as the record has them (absent ones
// empty), a member of the wrong type an error; a malformed time zone or
// coordinates are left out.
Result<EgressInfo> egressFromJson(const json::Value& v);

// `text` when it has the form of an IANA time zone name ("Asia/Tokyo",
// "America/Argentina/Buenos_Aires", "UTC"), else empty.
std::string ianaTimeZone(std::string_view text);

// The code in upper case when `text` is two ASCII letters, else empty.
std::string isoCountryCode(std::string_view text);

// The address in its usual text form ("2001:db8::1") when `text` is an IPv4
// or IPv6 address (without a zone), else nothing.
std::optional<std::string> canonicalAddress(std::string_view text);

// Asks the lookup services through the SOCKS5 listener at `socksAddr`
// (host:port) in parallel and returns the first usable answer.
Result<EgressInfo> detectEgress(const std::string& socksAddr);

}  // namespace orv::agent
