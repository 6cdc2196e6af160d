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
// The main profile's start page ("/" and "/start") and the exit pin's routes:
// GET /exit (what the page shows), POST /exit/check, /exit/accept (the moved
// exit becomes the record, the tunnel starts again), /exit/forget.
void handleStartPage(Agent& agent, const http::Request& req, http::Response& res);
void handleExit(Agent& agent, ExitAction action, const http::Request& req, http::Response& res);
// One exit request: {"ok", "error" on failure, "state": startPageState}.
// Also what an account environment sharing the main tunnel answers.
ExitReply exitAction(Agent& agent, ExitAction action);

// Registers "/connect", "/disconnect", "/egress", "/status", the start page
// and the exit routes, each for the methods it serves: the actions on POST
// only, the pages and the exit view on GET (and so HEAD), /status and
// /egress on every method but OPTIONS (the guard's preflight).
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
