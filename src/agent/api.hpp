#pragma once
// The agent's local HTTP API: the tunnel routes, the guard in front of every
// route, and the server they run on. Each area's routes live in one file:
// the tunnel's (/connect, /disconnect, /egress, /status) here, the account
// environments' (/social/...) in social/routes.cpp.

#include <memory>
#include <string>

#include "agent/agent.hpp"
#include "agent/http_server.hpp"

namespace orv::agent {

void handleConnect(Agent& agent, const http::Request& req, http::Response& res);
void handleDisconnect(Agent& agent, const http::Request& req, http::Response& res);
void handleStatus(Agent& agent, const http::Request& req, http::Response& res);
void handleEgress(Agent& agent, const http::Request& req, http::Response& res);

// Registers "/connect", "/disconnect", "/egress" and "/status" (every method
// reaches the handler, which checks the method itself).
void registerTunnelRoutes(Agent& agent, http::Server& server);

// The agent's HTTP server with its limits; the guard needs the listening
// port, so it is installed by bindAgentServer.
std::unique_ptr<http::Server> newAgentServer();

// Binds `listenAddr` (port 0 picks a free one) and installs the guard.
// Returns the bound port, or an error naming the address and the system's
// reason.
Result<int> bindAgentServer(Agent& agent, http::Server& server);

// "host:port" of the request's TCP peer, IPv6 hosts in brackets.
std::string peerAddress(const http::Request& req);

}  // namespace orv::agent
