#pragma once
// One agent instance: settings, the tunnel and the replaceable operations of
// the agent core. The run function builds one; the HTTP handlers and the
// account environments use it.
#include <functional>
#include <string>
#include <vector>

#include "agent/egress.hpp"
#include "agent/settings.hpp"
#include "agent/tunnel.hpp"
#include "common/error.hpp"
#include "platform/process.hpp"

namespace orv::agent {

struct Agent {
  Settings settings;
  Tunnel tunnel{settings};

  // Replaceable operation (default installed by installDefaultSlots).
  std::function<Result<EgressInfo>(const std::string& socksAddr)> detectEgressFunc;
};

// Fills every empty slot of the agent and its tunnel with its default; a
// child instance gets a tunnel clean-up that does nothing (it never ends
// other processes by image name).
void installDefaultSlots(Agent& agent);

// Clears what an earlier main instance ended by force left behind: stray
// tunnel programs (which would hold the SOCKS5 port while /status says
// nothing runs) and temporary files of the accounts file. Nothing in a child
// instance. Call once the API address is ours, so a second agent that
// cannot serve never ends the tunnel of the one that does.
void clearLeftoversOfEarlierRun(Agent& agent);

// A process command for `program` with `args`, nothing else set.
platform::ProcessSpec defaultCommand(const std::string& program, const std::vector<std::string>& args);

// Applies the hidden-window creation attributes to a command not yet started.
inline void hideWindow(platform::ProcessSpec& spec) { spec.hidden = true; }

}  // namespace orv::agent
