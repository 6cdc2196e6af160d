#pragma once
// One agent instance: settings, the tunnel and the replaceable operations of
// the agent core. The run function builds one; the tunnel routes use it.
#include <functional>
#include <string>

#include "agent/egress.hpp"
#include "agent/exit_guard.hpp"
#include "agent/settings.hpp"
#include "agent/tunnel.hpp"
#include "common/error.hpp"

namespace orv::agent {

// 32 random bytes as lower-case hexadecimal.
std::string newPageToken();

struct Agent {
  Settings settings;
  Tunnel tunnel{settings};

  // What the agent core reaches the outside through, each member made with
  // its default; tests replace them through the object before use.
  struct Ops {
    // The exit check through a SOCKS5 address.
    std::function<Result<EgressInfo>(const std::string& socksAddr)> detectEgress = agent::detectEgress;
  };
  Ops ops;

  // Keeps the tunnel on the exit first seen for its order.
  ExitGuard exitGuard{settings, tunnel, [this] { return ops.detectEgress; }};
  // Random for each run: the agent's own pages send it back with their
  // requests, which a page of another site cannot read and so cannot send
  // (see guard.hpp).
  const std::string pageToken = newPageToken();
};


// Ends the stray tunnel programs an earlier main instance ended by force
// left behind (they would hold the SOCKS5 port while /status says nothing
// runs). Nothing in a child instance. Call once the API address is ours, so
// a second agent that cannot serve never ends the tunnel of the one that
// does.
void clearLeftoversOfEarlierRun(Agent& agent);

}  // namespace orv::agent
