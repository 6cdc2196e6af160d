#include "agent/agent.hpp"

#include "common/log.hpp"

namespace orv::agent {

void clearLeftoversOfEarlierRun(Agent& agent) {
  const Settings& s = agent.settings;
  if (s.isChild) return;
  if (Error e = agent.tunnel.ops.hysteriaCleanupFunc(imageNameOf(s.hysteria))) {
    logf("cleanup stale hysteria: {}", e.message());
  }
}

}  // namespace orv::agent
