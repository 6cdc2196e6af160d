#pragma once
// One agent instance: settings, replaceable operations and tunnel state.
// main() builds one; the HTTP handlers and the account environments use it.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/egress.hpp"
#include "agent/hysteria_conf.hpp"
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
  std::function<Result<HysteriaParams>(const ConnectReq& req)> fetchHysteriaFunc;

  // How long a started tunnel program has to open its SOCKS5 listener, and
  // the pause between two looks.
  std::chrono::milliseconds hysteriaStartupTimeout{5000};
  std::chrono::milliseconds hysteriaStartupPollPeriod{200};
};

// Fills every empty slot with its default; a child instance gets a tunnel
// clean-up that does nothing (it never ends other processes by image name).
void installDefaultSlots(Agent& agent);

// Applies the hidden-window creation attributes to a command not yet started.
inline void hideWindow(platform::ProcessSpec& spec) { spec.hidden = true; }

}  // namespace orv::agent
