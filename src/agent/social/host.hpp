#pragma once
// What the account environments take from the agent instance that holds
// them, and nothing more: they never see the agent itself.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/egress.hpp"
#include "agent/exit_guard.hpp"
#include "agent/settings.hpp"
#include "common/error.hpp"

namespace orv::agent::social {

struct EnvironmentHost {
  std::string dataDir;  // the accounts file and the environments' folders
  std::string binDir;   // the folder of the agent's own program file: where the browser and template are found
  std::string listenAddr = kDefaultListenAddr;  // the agent's API, for the status page's address
  // The main tunnel's SOCKS5 port when it is up for the order; none when
  // not given.
  std::function<std::optional<int>(const std::string& orderNo)> mainTunnel;
  // The exit seen through a SOCKS5 address; a failure when not given.
  std::function<Result<EgressInfo>(const std::string& socksAddr)> detectEgress;
  // The exit pin of the main tunnel, for environments that share it; an
  // environment with its own tunnel has its own pin in its child agent.
  std::function<ExitReply(ExitAction)> mainExit;
  // The agent's page token, for the status page's buttons.
  std::string pageToken;
  // Entries the child agents' environment carries (the exit settings).
  std::vector<std::pair<std::string, std::string>> childAgentEnv;
};

}  // namespace orv::agent::social
