#include "agent/agent.hpp"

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

}  // namespace orv::agent
