#pragma once
// The agent's local HTTP API: the tunnel routes, the guard in front of them,
// and the server that runs every connection on its own thread.
#include <httplib.h>

#include <memory>
#include <string>

#include "agent/agent.hpp"

namespace orv::agent {

void handleConnect(Agent& agent, const httplib::Request& req, httplib::Response& res);
void handleDisconnect(Agent& agent, const httplib::Request& req, httplib::Response& res);
void handleStatus(Agent& agent, const httplib::Request& req, httplib::Response& res);
void handleEgress(Agent& agent, const httplib::Request& req, httplib::Response& res);

// Registers "/connect", "/disconnect", "/egress" and "/status" (every method
// reaches the handler, which checks the method itself).
void registerTunnelRoutes(Agent& agent, httplib::Server& server);

// The agent's HTTP server: one thread per connection, no practical time
// limits, a bounded request body, and the guard (which needs the listening
// port, so it is installed by bindAgentServer).
std::unique_ptr<httplib::Server> newAgentServer();

// Binds `listenAddr` (port 0 picks a free one) and installs the guard.
// Returns the bound port, or an error naming the address.
Result<int> bindAgentServer(Agent& agent, httplib::Server& server);

// "host:port" of the request's TCP peer, IPv6 hosts in brackets.
std::string peerAddress(const httplib::Request& req);

}  // namespace orv::agent
