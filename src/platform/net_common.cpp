#include "platform/net.hpp"

namespace orv::platform {

bool splitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = hostport.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos || h.find(']') != std::string::npos) {
    return false;
  }
  host = std::move(h);
  port = hostport.substr(colon + 1);
  return true;
}

bool tcpAccepts(const std::string& hostport, std::chrono::milliseconds limit) {
  std::string host, port;
  if (!splitHostPort(hostport, host, port)) return false;
  return tcpConnectsBefore(host, port, std::chrono::steady_clock::now() + limit);
}

}  // namespace orv::platform
