#include "agent/agent.hpp"

#include "agent/social/store.hpp"
#include "common/log.hpp"

namespace orv::agent {

platform::ProcessSpec defaultCommand(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  return spec;
}

void installDefaultSlots(Agent& agent) {
  Tunnel::Ops& ops = agent.tunnel.ops;
  if (!ops.commandFactory) ops.commandFactory = defaultCommand;
  if (!ops.portListeningFunc) ops.portListeningFunc = waitForTCPListener;
  if (agent.settings.isChild) {
    ops.hysteriaCleanupFunc = [](const std::string&) { return Error(); };
  } else if (!ops.hysteriaCleanupFunc) {
    ops.hysteriaCleanupFunc = endStrayTunnelPrograms;
  }
  if (!ops.fetchHysteriaFunc) ops.fetchHysteriaFunc = [](const ConnectReq& r) { return fetchHysteria(r); };
  if (!agent.detectEgressFunc) agent.detectEgressFunc = detectEgress;
}

void clearLeftoversOfEarlierRun(Agent& agent) {
  const Settings& s = agent.settings;
  if (s.isChild) return;
  if (Error e = agent.tunnel.ops.hysteriaCleanupFunc(imageNameOf(s.hysteria))) {
    logf("cleanup stale hysteria: {}", e.message());
  }
  const social::AccountStore store(s.dataDir);
  auto removed = store.removeStaleTempFiles();
  if (!removed) {
    logf("social: removing stale temporary files of {} failed: {}", store.file, removed.error().message());
  } else if (*removed > 0) {
    logf("social: removed {} stale temporary files of {}", *removed, store.file);
  }
}

}  // namespace orv::agent
