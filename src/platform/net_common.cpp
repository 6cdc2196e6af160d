#include "common/hostport.hpp"
#include "platform/net.hpp"

namespace orv::platform {

bool tcpAccepts(const std::string& hostport, std::chrono::milliseconds limit) {
  auto hp = parseHostPort(hostport);
  if (!hp) return false;
  return tcpConnectsBefore(hp->host, std::to_string(hp->port), std::chrono::steady_clock::now() + limit);
}

}  // namespace orv::platform
