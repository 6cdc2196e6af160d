/*
 * Finds a request's handler by comparing its decoded path with each route, segment by segment, and
 * runs the first match. Patterns are split once when added, paths by the same function on every
 * attempt, so both follow the same rules for slashes.
 */
#include "agent/http_router.hpp"

#include <exception>
#include <utility>

#include "common/log.hpp"

namespace orv::agent::http {
namespace {

// The segments of "/a/b": "a", "b"; of "/": one empty segment.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

PathPattern::PathPattern(std::string_view pattern) {
  for (const auto seg : splitPath(pattern)) segments_.emplace_back(seg);
}

bool PathPattern::match(std::string_view path, std::vector<std::string>& captures) const {
  const auto segs = splitPath(path);
  if (segs.size() != segments_.size() || segs.empty()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segments_[i] == "*") {
      if (segs[i].empty()) return false;
      captures.emplace_back(segs[i]);
    } else if (segments_[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  routes_.push_back(Route{std::string(method), PathPattern(pattern), std::move(handler)});
}

void Router::dispatch(Request& req, Response& res) const {
  // Only the lookup uses GET; the handler still sees "HEAD" in req.method.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  std::vector<std::string> captures;
  for (const auto& r : routes_) {
    if (r.method != method) continue;
    captures.clear();
    if (!r.pattern.match(req.path, captures)) continue;
    req.matches.clear();
    req.matches.push_back(req.path);
    for (auto& c : captures) req.matches.push_back(std::move(c));
    try {
      r.handler(req, res);
    } catch (const std::exception& e) {
      logf("{} {}: handler failed: {}", req.method, req.path, e.what());
      // Drops headers and body the handler had set before it threw.
      res = Response{};
      res.status = 500;
    }
    return;
  }
  res.status = 404;
}

// The comparison is exact, so "get" is not known.
bool Router::knownMethod(std::string_view method) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    if (method == k) return true;
  }
  return false;
}

}  // namespace orv::agent::http
