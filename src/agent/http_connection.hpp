#pragma once
// One client connection of the agent's HTTP server, and the set of open
// ones. A connection reads a request head, builds the request
// (http_request), lets the guard look at it, reads the body within the
// limits, runs the route on the handler pool and writes the reply, then
// waits for the next request or closes. Everything here runs on the
// server's event loop thread; handlers post their reply back to it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/http_handler_pool.hpp"
#include "agent/http_router.hpp"
#include "agent/http_server.hpp"

namespace orv::agent::http {

class Connections;

// What the connections of one server share; outlives every one of them.
struct ServeContext {
  boost::asio::io_context& ioc;
  const Limits& limits;
  const PreRouting& preRouting;
  const Router& router;
  HandlerPool& pool;
  Connections& connections;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the connection is; `waiting` and `closing` ones may be closed to
  // make room, and failing those `reading` ones.
  enum class Stage { waiting, reading, handling, writing, closing };

  Connection(const ServeContext& ctx, boost::asio::ip::tcp::socket sock, uint64_t id);

  void start();
  void close();
  Stage stage() const { return stage_; }
  Clock::time_point since() const { return since_; }

 private:
  void enter(Stage s);
  void readHeader();
  void onHeader(const boost::system::error_code& ec);
  void readBody();
  void readFailed(const boost::system::error_code& ec);
  void refuse(int status, const std::string& message);
  void handle(std::shared_ptr<Response> res);
  void write(std::shared_ptr<Response> res);
  void lingerClose();
  void drain();

  const ServeContext& ctx_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<Request> req_;
  Router::Match route_;            // of req_
  std::shared_ptr<Response> res_;  // the guard's headers while the body is read
  std::vector<char> drainBuf_;     // only while closing: idle connections stay small
  size_t drained_ = 0;
  const uint64_t id_;
  std::string peerAddr_;
  int peerPort_ = 0;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool closed_ = false;
  Stage stage_ = Stage::waiting;
  Clock::time_point since_ = Clock::now();
};

// The open connections; touched only on the event loop's thread, but for
// count().
class Connections {
 public:
  // Registers a new connection for `sock` and starts reading from it.
  void open(const ServeContext& ctx, boost::asio::ip::tcp::socket sock);
  void remove(uint64_t id);
  size_t size() const { return conns_.size(); }
  // From any thread.
  size_t count() const { return count_.load(); }
  // Closes the connection idle longest, else the oldest one still sending
  // its request; false when every connection is busy with a request.
  bool makeRoom();

 private:
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns_;
  uint64_t nextID_ = 0;
  std::atomic<size_t> count_{0};
};

}  // namespace orv::agent::http
