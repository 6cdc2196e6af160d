#pragma once
// The guard in front of the local API: which callers may use it (the
// browser's extensions and local programs, never web pages), CORS preflight
// answers and the optional access token.
#include "agent/http_server.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orv::agent {

// Largest request body the API reads; larger ones are refused before they
// are read.
inline constexpr size_t kMaxRequestBody = 1 << 20;

// Empty (local programs) or a moz-extension:// origin. "null", which any web
// page can send from a sandboxed frame, is refused.
bool allowedOrigin(std::string_view origin);

// Whether the Host header names this agent: a loopback host (127.0.0.1,
// localhost, [::1]) or the host of `listenAddr`, with the port the agent
// listens on. An absent header (no browser sends none) is accepted. Closes
// DNS rebinding, through which a page could read the API as its own origin.
bool allowedHost(std::string_view hostHeader, const std::string& listenAddr, int listenPort);

struct GuardConfig {
  std::string authToken;   // empty: no token check
  std::string listenAddr;  // as configured
  int listenPort = 0;      // the port actually listened on
  std::string pageToken;   // the agent's own pages send it in X-Orv-Page; empty: none is admitted
  // The body bound of a request for a path; kMaxRequestBody when not given.
  std::function<size_t(std::string_view path)> bodyLimit;
};

// Whether the browser says a request comes from a page of another site:
// Fetch Metadata's "Sec-Fetch-Site" is "cross-site" or "same-site" (a page on
// another port of this host). The browser sends it on every request, also on
// the ones that carry no Origin (a no-cors GET or HEAD, an image, a link),
// which a page could otherwise pass off as a local program's. Local programs
// send none; the agent's own pages, an extension with access to the address
// and the user's own navigation send "same-origin" or "none".
bool fromAnotherSite(std::string_view secFetchSite);

// Whether `origin` is the agent's own (http://127.0.0.1:port, localhost,
// [::1] or the listen host): a page the agent itself served.
bool ownOrigin(std::string_view origin, const std::string& listenAddr, int listenPort);

// The agent's own pages (the start page, the account status page) call it
// from its own origin, which the browser names in Origin on their POSTs. Such
// a request is admitted only with the run's page token in X-Orv-Page: the
// token is written into the pages, which a page of another site can neither
// read (no CORS answer for its origin) nor frame (the pages refuse framing).
//
// A request from a page of another site is refused whatever its method and
// route, unless its Origin is an extension's: a page must not set off a
// lookup (GET /egress) or any action through a request without an Origin.
//
// Runs the guard for one request. Handled: the reply is complete (refusal or
// preflight). Unhandled: the request goes on to the router, with the CORS
// headers already set on `res`.
http::Verdict guardRequest(const GuardConfig& cfg, const http::Request& req, http::Response& res);

}  // namespace orv::agent
