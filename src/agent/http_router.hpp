#pragma once
// The route table: which handler answers a method and a decoded path.
// Routes are segment patterns tried in the order they were added.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/http_message.hpp"

namespace orv::agent::http {

using Handler = std::function<void(const Request&, Response&)>;

// A route's pattern: a path whose segments are literal, or "*" for any one
// non-empty segment. Matching is by segments, in time linear in the path.
class PathPattern {
 public:
  explicit PathPattern(std::string_view pattern);
  // The segments the wildcards took, in order, when `path` matches whole.
  bool match(std::string_view path, std::vector<std::string>& captures) const;

 private:
  std::vector<std::string> segments_;  // "*" a wildcard
};

class Router {
 public:
  void add(std::string_view method, std::string_view pattern, Handler handler);

  // Runs the first route of the request's method whose pattern matches its
  // path, with `req.matches` set; HEAD takes the GET routes. No route: 404;
  // a handler that throws: 500 with nothing it had set.
  void dispatch(Request& req, Response& res) const;

  // The methods routes can be added for; any other is answered 405.
  static bool knownMethod(std::string_view method);

 private:
  struct Route {
    std::string method;
    PathPattern pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace orv::agent::http
