#pragma once
// One agent instance: settings, replaceable operations and tunnel state.
// main() builds one; the HTTP handlers and the account environments use it.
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
  TunnelState tunnel;

  // Replaceable operations (defaults installed by the agent core).
  // commandFactory: a process command not yet started.
  std::function<platform::ProcessSpec(const std::string& program, const std::vector<std::string>& args)>
      commandFactory;
  std::function<bool(const std::string& hostport)> portListeningFunc;
  std::function<Error(const std::string& imageName)> hysteriaCleanupFunc;
  std::function<Result<EgressInfo>(const std::string& socksAddr)> detectEgressFunc;
};

// Applies the hidden-window creation attributes to a command not yet started.
inline void hideWindow(platform::ProcessSpec& spec) { spec.hidden = true; }

}  // namespace orv::agent
