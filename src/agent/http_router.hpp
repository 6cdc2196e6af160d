#pragma once
// The route table: which handler answers a method and a decoded path.
// Routes are segment patterns tried in the order they were added; each is
// registered for the methods it serves, one by one.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/http_message.hpp"

namespace orv::agent::http {

using Handler = std::function<void(const Request&, Response&)>;

// What a handler costs. A `slow` one waits on the outside world (a lookup,
// an ERP request, a tunnel start): the pool gives such handlers only a
// share of its threads, so the quick routes always find one, and a HEAD on
// its GET route never runs it.
enum class Cost { quick, slow };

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
  struct Route {
    std::string method;
    PathPattern pattern;
    Handler handler;
    Cost cost;
  };

  void add(std::string_view method, std::string_view pattern, Handler handler, Cost cost = Cost::quick);

  // The route a request takes, found on the event loop before the request
  // goes to the pool.
  struct Match {
    const Route* route = nullptr;  // none: `status` answers
    Cost cost = Cost::quick;
    int status = 404;              // without a route: 404 no such path, 405 not for this method
    std::string allow;             // with 405: the methods the path is served for
    std::vector<std::string> captures;
  };
  Match find(std::string_view method, std::string_view path) const;

  // Runs the route `m` found, with `req.matches` set to the segments its
  // wildcards took (from 0). HEAD runs the GET handler of a quick route and
  // the reply loses its body; on a slow one it answers 200 without running
  // it. No route: 404 bare, 405 with "Allow"; a handler that throws: 500
  // with nothing it had set.
  void dispatch(Match m, Request& req, Response& res) const;
  void dispatch(Request& req, Response& res) const { dispatch(find(req.method, req.path), req, res); }

  // The methods routes can be added for; any other is answered 405.
  static bool knownMethod(std::string_view method);

 private:
  std::vector<Route> routes_;
};

}  // namespace orv::agent::http
