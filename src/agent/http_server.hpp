#pragma once
// The agent's HTTP/1.1 server: one event loop reads and writes every
// connection, handlers run on a pool that grows while all its threads are
// busy (a /connect waits seconds for the ERP service and the tunnel; nothing
// else may wait behind it) up to a bound, past which requests queue, and past
// the queue's bound are answered 503. Requests are bounded (header, path and
// body size, chunked bodies included), idle keep-alive connections cost no
// CPU, end after a while and are bounded in number: to make room the oldest
// idle one is closed, else the oldest one still sending its request.
//
// The parts, by role: this file (acceptor, limits, the pool and the route
// table owned), http_connection (one client's requests and replies),
// http_request (a request value built from a parsed head), http_router (the
// route table), http_handler_pool (handler threads), http_message (the
// request and reply values handlers see).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/http_message.hpp"
#include "agent/http_router.hpp"
#include "common/error.hpp"

namespace orv::agent::http {

enum class Verdict { handled, unhandled };
// Runs before the body is read and before routing; `handled` sends `res` as
// it is.
using PreRouting = std::function<Verdict(const Request&, Response&)>;

struct Limits {
  size_t maxHeaderBytes = 64 * 1024;  // request line and header fields
  size_t maxBodyBytes = 1 << 20;      // after chunked decoding too
  // Exact decoded paths whose requests may carry a larger body, with their
  // bound (the imports of the account environments).
  std::vector<std::pair<std::string, size_t>> largerBodies;
  // The body bound of a request for `path`.
  size_t bodyLimitFor(std::string_view path) const;
  // The percent-decoded path; a longer one is answered 414.
  size_t maxPathBytes = 2048;
  // A connection waiting for its next request (or the rest of its headers)
  // longer than this is closed.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // Reading a body and writing a reply, each.
  std::chrono::milliseconds ioTimeout = std::chrono::seconds(60);
  // Open connections; past it the one idle longest is closed, else the
  // oldest one still sending its request.
  size_t maxConnections = 8192;
  // Handler threads kept while nothing runs; more start while all are busy
  // and end when the queue is empty.
  size_t residentHandlers = 4;
  // Handler threads at most; past it requests wait in a queue of at most
  // `maxQueuedRequests`, and past that are answered 503.
  size_t maxHandlers = 64;
  size_t maxQueuedRequests = 256;
  // Slow handlers (Cost::slow) running or queued at most; past it they are
  // answered 503, and the other threads stay for the quick routes.
  size_t maxSlowHandlers = 32;
};

class Server {
 public:
  explicit Server(Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `pattern` (see PathPattern) is matched against the whole decoded path.
  // A route serves the one method it is added for; another method on a path
  // that has routes is answered 405 with "Allow". HEAD takes the GET route
  // (see Router::dispatch).
  void route(std::string_view method, const std::string& pattern, Handler handler, Cost cost = Cost::quick);
  void Get(const std::string& pattern, Handler h, Cost c = Cost::quick) { route("GET", pattern, std::move(h), c); }
  void Post(const std::string& pattern, Handler h, Cost c = Cost::quick) { route("POST", pattern, std::move(h), c); }
  void Put(const std::string& pattern, Handler h, Cost c = Cost::quick) { route("PUT", pattern, std::move(h), c); }
  void Delete(const std::string& pattern, Handler h, Cost c = Cost::quick) { route("DELETE", pattern, std::move(h), c); }
  void setPreRouting(PreRouting pre);
  // Lets requests for the exact path `path` carry bodies up to `maxBytes`;
  // before run().
  void allowLargerBody(const std::string& path, size_t maxBytes);
  size_t bodyLimitFor(std::string_view path) const;

  // Binds `host` ("" is every IPv4 interface) and `port` (0 picks a free
  // one) and starts listening. Returns the bound port; errors carry the
  // system's text.
  Result<int> bind(const std::string& host, int port);
  // Serves on the calling thread until stop().
  void run();
  // Ends run(); safe from any thread, also before run().
  void stop();
  bool running() const;

  // Open connections now (for load figures and tests).
  size_t connectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::agent::http
