/*
 * Splits an address into host and port for one timed connection attempt, or repeats such attempts
 * against a deadline until one is accepted.
 */
#include <thread>

#include "common/hostport.hpp"
#include "platform/net.hpp"

namespace orv::platform {

bool tcpAccepts(const std::string& hostport, std::chrono::milliseconds limit) {
  auto hp = parseHostPort(hostport);
  if (!hp) return false;
  return tcpConnectsBefore(hp->host, std::to_string(hp->port), std::chrono::steady_clock::now() + limit);
}

bool waitForPort(const std::string& hostport, std::chrono::milliseconds timeout, const AcceptProbe& probe,
                 std::chrono::milliseconds period) {
  constexpr std::chrono::milliseconds kAttemptLimit{300};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe(hostport, kAttemptLimit)) return true;
    // Neither this rest nor an attempt is cut to the deadline: with a timeout of 400 ms and
    // instant refusals, attempts run at 0 and 250 ms and the call returns at about 500 ms.
    std::this_thread::sleep_for(period);
  }
  return false;
}

}  // namespace orv::platform
