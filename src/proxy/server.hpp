#pragma once
// orv-proxy's two modes as a library: the accept loop, the per-connection
// handlers and the event-loop threads.
//
// Server mode serves SOCKS5 (user/password when a user is set) and connects
// to each requested target itself; client mode serves SOCKS5 without
// authentication to local programs and carries every CONNECT through one
// upstream relay.
//
// Reuse in other programs: ProxyServer::start runs the server side on any
// address in the background, and ProxySettings::dial replaces how targets are
// reached. A test tunnel that answers SOCKS5 without authentication and sends
// every target to one loopback server does:
//
//   ProxySettings s;
//   s.listen = "127.0.0.1:0";
//   s.dial = [](std::string) -> asio::awaitable<Result<tcp::socket>> {
//     co_return co_await dialHostPort("127.0.0.1:8080", std::chrono::seconds(5));
//   };
//   auto server = ProxyServer::start(std::move(s));  // (*server)->address()
//
// The dial function runs inside the connection's coroutine; it gets the
// request's "host:port" exactly as the client sent it (Asio's
// this_coro::executor gives the executor to create sockets on). An error it
// returns is logged as "server: dial %q failed: %v" and answered with reply 05.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "proxy/asio.hpp"
#include "proxy/resolver.hpp"
#include "proxy/source_limit.hpp"
#include "proxy/tcp.hpp"

namespace orv::proxy {

using DialFunc = std::function<asio::awaitable<Result<tcp::socket>>(std::string hostport)>;

enum class ProxyMode { server, client };

inline constexpr std::chrono::milliseconds kHandshakeTimeout{30000};
// After a failed accept for lack of descriptors, the loop waits this long
// before the next try, doubling up to the longest.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffLongest{1000};

struct ProxySettings {
  ProxyMode mode = ProxyMode::server;
  std::string listen;    // "host:port"; an empty host listens on every interface
  std::string user;      // server: required credential (auth on when set); client: upstream credential
  std::string pass;
  std::string upstream;  // client mode: the upstream relay's host:port
  DialFunc dial;         // server mode: how targets are reached; empty means the server's Resolver
  // Server mode: the time the Resolver has for one target, lookup included.
  std::chrono::milliseconds dialTimeout = kTargetDialTimeout;
  // Server mode: what the server's Resolver asks.
  Resolver::Ops resolver;
  // Server mode: connection attempts one target may have pending at once,
  // and the attempts pending across the server above which each target gets
  // one at a time (AttemptBudget).
  size_t attemptsPerDial = kAttemptsPerDial;
  size_t attemptsInFlight = kAttemptsInFlight;
  // Handshakes one client address may hold before it has authenticated
  // (without authentication: before its request is complete); its further
  // connections are closed at once.
  size_t handshakesPerSource = kHandshakesPerSource;
  unsigned threads = 0;  // event-loop threads; 0 means one per core
  // Greeting, authentication and request must be complete within this; a
  // connection that stalls before is closed and logged. The relay that
  // follows has no limit.
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  // Whether every event loop gets its own handle on the listening socket
  // where the system can share one, or one loop accepts and hands the
  // connections round (what systems without socket sharing do; tests switch
  // sharing off to cover it).
  bool shareListener = true;
  // Whether the relay splices where the system can (tests switch it off to
  // cover the copy through user space).
  bool splice = true;
};

// What every connection of a server runs with: its settings and its mode's
// way of reaching a request's target (server.cpp).
struct ConnectionRole;

class ProxyServer {
 public:
  // Listens on settings.listen and starts serving in the background. The
  // error is the listen failure ("listen tcp ADDR: bind: ..."). `onListening`
  // runs once listening succeeded and before the first connection is
  // served, so a start line logged there precedes every connection's lines.
  static Result<std::unique_ptr<ProxyServer>> start(ProxySettings settings,
                                                    const std::function<void()>& onListening = {});

  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;
  ~ProxyServer();  // stops

  // The address actually bound ("127.0.0.1:41234"), useful with port 0.
  std::string address() const;
  uint16_t port() const;
  // Ends the accept loop and every connection, and joins the threads.
  void stop();
  // Server mode's name resolution (tests replace its operations before the
  // connections that use them).
  Resolver& resolver() { return *resolver_; }
  // Blocks until stop() is called from another thread.
  void wait();

 private:
  ProxyServer() = default;
  // Accepts on acceptors_[index]; each connection runs on the acceptor's own
  // loop, or, with `handOff`, on the loops in turn.
  asio::awaitable<void> acceptLoop(size_t index, bool handOff);

  // Declared before the loops: the connections use it until the loops are gone.
  std::unique_ptr<Resolver> resolver_;
  std::unique_ptr<SourceLimit> sources_;
  std::shared_ptr<const ConnectionRole> role_;
  // One event loop per thread, each running a share of the connections, so
  // no connection's handlers ever run on two threads at once.
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  // One acceptor per loop sharing the listening socket where the system
  // allows (each loop takes its own connections and no connection has to be
  // handed to another thread); otherwise one, handing connections round.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  // Accepted connections come with Nagle's algorithm off already.
  bool acceptedNoDelay_ = false;
  tcp::endpoint bound_;
  std::vector<std::thread> threads_;
  std::mutex stopMu_;
  std::condition_variable stoppedCv_;
  bool stopped_ = false;
};

// The program: log the start line and serve until the process is ended.
// Returns only when listening fails, with the exit status (1) after logging
// "listen %s: %v".
int runProxy(ProxySettings settings);

}  // namespace orv::proxy
