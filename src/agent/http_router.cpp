/*
 * Splits paths at slashes, compares them segment by segment with the registered patterns, and runs
 * the handler of the matching route. A lookup yields a match holding the route and its captured
 * segments, or what an error reply needs; dispatch consumes that match. Routes are tried in the
 * order they were added, and the first to fit both path and method wins.
 */
#include "agent/http_router.hpp"

#include <exception>
#include <utility>

#include "agent/reply.hpp"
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

void Router::add(std::string_view method, std::string_view pattern, Handler handler, Cost cost) {
  routes_.push_back(Route{std::string(method), PathPattern(pattern), std::move(handler), cost});
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
  // A HEAD asks what a GET would answer.
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  Match m;
  std::vector<std::string> captures;
  for (const auto& r : routes_) {
    captures.clear();
    if (!r.pattern.match(path, captures)) continue;
    if (r.method == wanted) {
      m.route = &r;
      m.cost = r.cost;
      m.status = 200;
      m.allow.clear();
      m.captures = std::move(captures);
      return m;
    }
    // The path exists under another method; the search goes on, as a later route may still fit.
    // DELETE on a path with a GET and then a POST route ends with "GET, HEAD, POST".
    m.status = 405;
    if (m.allow.find(r.method) == std::string::npos) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += r.method;
      if (r.method == "GET") m.allow += ", HEAD";
    }
  }
  return m;
}

void Router::dispatch(Match m, Request& req, Response& res) const {
  if (m.route == nullptr) {
    if (m.status == 405) {
      writeError(res, 405, "method not allowed");
      res.setHeader("Allow", m.allow);
    } else {
      res.status = 404;
    }
    return;
  }
  const Route& r = *m.route;
  req.matches = std::move(m.captures);
  if (req.method == "HEAD" && r.cost == Cost::slow) {
    // What the GET would answer is known only by doing its work, which a
    // HEAD must not set off.
    res.status = 200;
    res.lengthKnown = false;
    return;
  }
  try {
    r.handler(req, res);
  } catch (const std::exception& e) {
    logf("{} {}: handler failed: {}", req.method, req.path, e.what());
    // Drops whatever the handler had filled in, so no half-built body goes out with the 500.
    res = Response{};
    res.status = 500;
  }
}

// Letter case counts: "get" is unknown.
bool Router::knownMethod(std::string_view method) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    if (method == k) return true;
  }
  return false;
}

}  // namespace orv::agent::http
