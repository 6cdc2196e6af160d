#include "agent/agent.hpp"

#include <cstdio>

#include "common/log.hpp"
#include "platform/crypto.hpp"

namespace orv::agent {

std::string newPageToken() {
  unsigned char bytes[32];
  if (Error e = platform::randomBytes(bytes, sizeof bytes)) {
    // Without a random source no page can be trusted: an empty token admits
    // none of them (see guard.cpp).
    logf("page token: {}", e.message());
    return {};
  }
  std::string hex;
  for (unsigned char b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

void clearLeftoversOfEarlierRun(Agent& agent) {
  const Settings& s = agent.settings;
  if (s.isChild) return;
  if (Error e = agent.tunnel.ops.hysteriaCleanupFunc(imageNameOf(s.hysteria))) {
    logf("cleanup stale hysteria: {}", e.message());
  }
}

}  // namespace orv::agent
