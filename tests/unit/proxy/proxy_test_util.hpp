#pragma once
// Shared helpers for the relay's tests: connected loopback socket pairs,
// running one coroutine to completion, small real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/asio.hpp"
#include "testkit.hpp"

namespace orv::proxy::testing {

// The system's text for a refused connection, as the relay's errors carry it.
inline std::string refusedText() { return error_code(asio::error::connection_refused).message(); }

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Two ends of one TCP connection on 127.0.0.1, both on `io`.
struct SocketPair {
  explicit SocketPair(asio::io_context& io) : client(io), server(io) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acc.local_endpoint());
    server = acc.accept();
  }
  tcp::socket client;
  tcp::socket server;
};

// Runs one awaitable on `io` until it completes and returns its value.
template <class T>
T runAwaitable(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  auto store = [](asio::awaitable<T> inner, std::optional<T>& slot) -> asio::awaitable<void> {
    slot.emplace(co_await std::move(inner));
  };
  asio::co_spawn(io, store(std::move(a), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

// Everything the peer sends until it closes (blocking).
inline std::string readAll(tcp::socket& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    error_code ec;
    const size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) return out;
  }
}

inline std::string readExactly(tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  error_code ec;
  const size_t got = asio::read(s, asio::buffer(out), ec);
  out.resize(got);
  return out;
}

// Up to `n` bytes, waiting at most `limit` for them (fewer when the peer
// closed or the time ran out). `s` must belong to `io`.
inline std::string readWithin(asio::io_context& io, tcp::socket& s, size_t n,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string out(n, '\0');
  size_t got = 0;
  asio::async_read(s, asio::buffer(out), [&got](const error_code&, size_t k) { got = k; });
  io.restart();
  io.run_for(limit);
  if (!io.stopped()) {
    s.cancel();
    io.restart();
    io.run();
  }
  out.resize(got);
  return out;
}

inline tcp::endpoint loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

using testkit::LogCapture;

// A blocking TCP server on 127.0.0.1:0 that runs `handler` for each
// connection on its own thread; stopped and joined on destruction.
class TestServer {
 public:
  using Handler = std::function<void(tcp::socket&)>;
  explicit TestServer(Handler handler, const std::string& host = "127.0.0.1")
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address(host), 0)), handler_(std::move(handler)) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() {
    stopping_ = true;
    error_code ec;
    // Wake the blocking accept with a connection of our own.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const {
    return acceptor_.local_endpoint().address().to_string() + ":" + std::to_string(port());
  }

 private:
  void acceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (stopping_) return;
      if (ec) continue;
      workers_.emplace_back([this, s = std::move(s)]() mutable { handler_(s); });
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// An address that never answers a connection attempt: a listener whose
// accept queue (of one) is full, so the system drops further SYNs and a
// connect to it stays pending until the connector gives up. Needs a system
// that drops rather than refuses (holds() tells).
class BlackHole {
 public:
  BlackHole(asio::io_context& io, const std::string& ip, uint16_t port) : acceptor_(io), filler_(io) {
    const tcp::endpoint ep(asio::ip::make_address(ip), port);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Whether a connect to it is still unanswered after `wait`.
  bool holds(std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    asio::io_context io;
    tcp::socket probe(io);
    bool answered = false;
    probe.async_connect(acceptor_.local_endpoint(), [&answered](const error_code&) { answered = true; });
    io.run_for(wait);
    return !answered;
  }

 private:
  tcp::acceptor acceptor_;
  tcp::socket filler_;
};

// Echoes everything back, then half-closes when the peer does.
inline void echoHandler(tcp::socket& s) {
  char buf[65536];
  for (;;) {
    error_code ec;
    const size_t n = s.read_some(asio::buffer(buf), ec);
    if (n > 0) asio::write(s, asio::buffer(buf, n), ec);
    if (ec) break;
  }
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace orv::proxy::testing
