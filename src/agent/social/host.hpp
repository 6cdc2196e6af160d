#pragma once
// What the account environments take from the agent instance that holds
// them, and nothing more: they never see the agent itself.
#include <functional>
#include <optional>
#include <string>

#include "agent/egress.hpp"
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
};

}  // namespace orv::agent::social
