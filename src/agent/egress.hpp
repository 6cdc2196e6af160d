#pragma once
// The public exit address seen through a SOCKS5 listener.
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace orv::agent {

struct EgressInfo {
  std::string ip;
  std::string country;
  std::string region;
  std::string city;
  std::string label;
};

// {"ip","country","region","city","label"} in that order, all present.
json::Ordered toJson(const EgressInfo& e);

// Asks the lookup services through the SOCKS5 listener at `socksAddr`
// (host:port) in parallel and returns the first usable answer.
Result<EgressInfo> detectEgress(const std::string& socksAddr);

}  // namespace orv::agent
