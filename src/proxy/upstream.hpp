#pragma once
// Client mode's side of the exchange towards the upstream relay (RFC 1928
// client, RFC 1929 user/password).
#include <chrono>
#include <string>

#include "common/error.hpp"
#include "proxy/asio.hpp"

namespace orv::proxy {

inline constexpr std::chrono::seconds kUpstreamDialTimeout{15};

// Connects to the upstream, negotiates (offering 02 when `user` is set, else
// 00), authenticates when the upstream selects 02, and sends CONNECT with the
// local program's request bytes `raw` (ATYP onwards) unchanged. On success
// the connection carries the target's bytes.
asio::awaitable<Result<tcp::socket>> dialUpstream(std::string upstream, std::string user, std::string pass,
                                                  std::string raw);

}  // namespace orv::proxy
