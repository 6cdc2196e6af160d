#pragma once
// The main profile's start page: the exit its traffic leaves from, the
// tunnel's state, an exit change waiting to be accepted, and the buttons to
// accept it and to look again. Rendering only; the routes live in api.cpp.
#include <string>

#include "agent/exit_guard.hpp"
#include "agent/http_message.hpp"
#include "agent/tunnel.hpp"

namespace orv::agent {

// The look shared by the agent's pages (this one and the account
// environments' status page).
extern const char* const kAgentPageStyle;

// "up", "starting", "down", "static".
const char* tunnelStateName(TunnelState s);

// {"tunnel": state name, "exit": the guard's view}: what the page shows,
// also the reply of GET /exit. The page reloads when it changes.
json::Ordered startPageState(TunnelState tunnel, const ExitView& exit);

// The page. Every value from outside (order, addresses, places) is escaped
// here; `pageToken` goes into the script for the buttons' requests.
std::string startPageHTML(TunnelState tunnel, const ExitView& exit, const std::string& pageToken,
                          bool updatesStale = false);

// Headers for the agent's pages: never framed by another page (whose
// clicks would reach the buttons) and never cached (they hold the token).
void setPageHeaders(http::Response& res);

}  // namespace orv::agent
