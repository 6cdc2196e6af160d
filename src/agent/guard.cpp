#include "agent/guard.hpp"

#include <algorithm>
#include <charconv>

#include "agent/reply.hpp"
#include "platform/net.hpp"

namespace orv::agent {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// The header's first value; an absent header reads as empty text.
std::string header(const httplib::Request& req, const char* name) { return req.get_header_value(name); }

}  // namespace

bool allowedOrigin(std::string_view origin) {
  if (origin.empty()) return true;
  return origin.rfind("moz-extension://", 0) == 0;
}

bool allowedHost(std::string_view hostHeader, const std::string& listenAddr, int listenPort) {
  if (hostHeader.empty()) return true;
  std::string host, port;
  const std::string h(hostHeader);
  if (!platform::splitHostPort(h, host, port)) {
    // No port written: the scheme's default.
    if (h.find(':') != std::string::npos && !(h.front() == '[' && h.back() == ']')) return false;
    host = h.front() == '[' ? h.substr(1, h.size() - 2) : h;
    port = "80";
  }
  int p = -1;
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p != listenPort) return false;
  host = lower(host);
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return true;
  std::string ownHost, ownPort;
  return platform::splitHostPort(listenAddr, ownHost, ownPort) && !ownHost.empty() && host == lower(ownHost);
}

bool subtleEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

httplib::Server::HandlerResponse guardRequest(const GuardConfig& cfg, const httplib::Request& req,
                                              httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  const std::string origin = header(req, "Origin");
  if (!allowedOrigin(origin)) {
    writeError(res, 403, "forbidden origin");
    return HR::Handled;
  }
  if (!allowedHost(header(req, "Host"), cfg.listenAddr, cfg.listenPort)) {
    writeError(res, 403, "forbidden host");
    return HR::Handled;
  }
  if (!origin.empty()) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
  res.set_header("Access-Control-Allow-Headers", "Content-Type, X-Orv-Auth");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  if (req.method == "OPTIONS") {
    res.status = 204;
    return HR::Handled;
  }
  if (!cfg.authToken.empty() && !subtleEqual(header(req, "X-Orv-Auth"), cfg.authToken)) {
    writeError(res, 403, "unauthorized (missing/invalid agent token)");
    return HR::Handled;
  }
  // The body has not been read yet: refuse an oversized one by its declared
  // length, and close the connection so its unread bytes are never taken for
  // a next request.
  if (req.has_header("Content-Length")) {
    const std::string len = header(req, "Content-Length");
    unsigned long long n = 0;
    const auto [ptr, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    if (ec == std::errc() && ptr == len.data() + len.size() && n > kMaxRequestBody) {
      writeError(res, 413, "request body too large");
      res.set_header("Connection", "close");
      return HR::Handled;
    }
  }
  return HR::Unhandled;
}

}  // namespace orv::agent
