/*
 * Decides whether a request may go on to a handler, testing in turn its origin, fetch site, host,
 * token and declared body size. The first test that fails writes the reply and returns handled;
 * unhandled means the request may proceed. The agent's own page must prove itself with a page
 * token, while a browser extension gets the CORS headers it needs to read replies.
 */
#include "agent/guard.hpp"

#include <algorithm>
#include <charconv>

#include "agent/reply.hpp"
#include "common/hostport.hpp"
#include "platform/crypto.hpp"

namespace orv::agent {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// The header's first value; an absent header reads as empty text.
std::string header(const http::Request& req, const char* name) { return req.header(name); }

}  // namespace

bool allowedOrigin(std::string_view origin) {
  if (origin.empty()) return true;
  return origin.rfind("moz-extension://", 0) == 0;
}

// "same-site" is refused too because a site leaves out the port: a page from another server on
// localhost would count as one. An absent header passes.
bool fromAnotherSite(std::string_view secFetchSite) {
  const std::string site = lower(secFetchSite);
  return site == "cross-site" || site == "same-site";
}

bool allowedHost(std::string_view hostHeader, const std::string& listenAddr, int listenPort) {
  if (hostHeader.empty()) return true;
  HostPort hp;
  if (auto parsed = parseHostPort(hostHeader)) {
    hp = std::move(parsed).value();
  } else {
    // No port written: the scheme's default. A bracketed host must close
    // its bracket; anything else with a colon is malformed.
    const std::string_view h = hostHeader;
    if (h.front() == '[') {
      // "[::1]" gives "::1", while a lone "[" is refused by the length test.
      if (h.size() < 2 || h.back() != ']') return false;
      hp.host = std::string(h.substr(1, h.size() - 2));
    } else {
      if (h.find(':') != std::string_view::npos) return false;
      hp.host = std::string(h);
    }
    // A bare "localhost" therefore passes only when the agent listens on port 80.
    hp.port = 80;
  }
  if (hp.port != listenPort) return false;
  const std::string host = lower(hp.host);
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return true;
  auto own = parseHostPort(listenAddr);
  return own && !own->host.empty() && host == lower(own->host);
}

bool ownOrigin(std::string_view origin, const std::string& listenAddr, int listenPort) {
  constexpr std::string_view scheme = "http://";
  if (origin.substr(0, scheme.size()) != scheme) return false;
  const std::string_view hostport = origin.substr(scheme.size());
  // An origin always names its port unless it is the scheme's default, and
  // never has a path.
  if (hostport.empty() || hostport.find('/') != std::string_view::npos) return false;
  // The test for empty text above is needed because allowedHost() accepts an empty host.
  return allowedHost(hostport, listenAddr, listenPort);
}

http::Verdict guardRequest(const GuardConfig& cfg, const http::Request& req, http::Response& res) {
  using HR = http::Verdict;
  const std::string origin = header(req, "Origin");
  const bool fromOwnPage = ownOrigin(origin, cfg.listenAddr, cfg.listenPort);
  // Without a configured page token the own page is refused outright, rather than let in unproven.
  if (fromOwnPage && (cfg.pageToken.empty() || !platform::constantTimeEqual(header(req, "X-Orv-Page"), cfg.pageToken))) {
    writeError(res, 403, "forbidden origin");
    return HR::handled;
  }
  if (!fromOwnPage && !allowedOrigin(origin)) {
    writeError(res, 403, "forbidden origin");
    return HR::handled;
  }
  const bool fromExtension = !origin.empty() && !fromOwnPage;
  // Extensions are exempt, since browsers may mark their requests as cross-site.
  if (!fromExtension && fromAnotherSite(header(req, "Sec-Fetch-Site"))) {
    writeError(res, 403, "forbidden origin");
    return HR::handled;
  }
  if (!allowedHost(header(req, "Host"), cfg.listenAddr, cfg.listenPort)) {
    writeError(res, 403, "forbidden host");
    return HR::handled;
  }
  if (fromExtension) {
    // Set before the token test, so that the extension can read that refusal as well.
    res.setHeader("Access-Control-Allow-Origin", origin);
    res.setHeader("Vary", "Origin");
  }
  res.setHeader("Access-Control-Allow-Headers", "Content-Type, X-Orv-Auth, X-Orv-Page");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  // Answered before the token test, because a browser's preflight does not carry the X-Orv-Auth
  // value.
  if (req.method == "OPTIONS") {
    res.status = 204;
    return HR::handled;
  }
  // An empty configured token turns this test off.
  if (!cfg.authToken.empty() && !platform::constantTimeEqual(header(req, "X-Orv-Auth"), cfg.authToken)) {
    writeError(res, 403, "unauthorized (missing/invalid agent token)");
    return HR::handled;
  }
  // The body has not been read yet: refuse an oversized one by its declared
  // length, and close the connection so its unread bytes are never taken for
  // a next request.
  if (req.hasHeader("Content-Length")) {
    const std::string len = header(req, "Content-Length");
    unsigned long long n = 0;
    const auto [ptr, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    const size_t limit = cfg.bodyLimit ? cfg.bodyLimit(req.path) : kMaxRequestBody;
    if (ec == std::errc() && ptr == len.data() + len.size() && n > limit) {
      writeError(res, 413, "request body too large");
      res.setHeader("Connection", "close");
      return HR::handled;
    }
  }
  return HR::unhandled;
}

}  // namespace orv::agent
