// Load on one orv-proxy (server mode, no authentication) on 127.0.0.1, run
// by bench/proxy_load.sh:
//
//   orv-bench-proxy-load echo PORTFILE
//       an echo server on 127.0.0.1:0; writes its port to PORTFILE
//   orv-bench-proxy-load relays PROXY_PORT ECHO_PORT PID COUNT
//       COUNT relayed connections held open at once; one byte echoed on
//       each; memory of process PID per relay; new clients served meanwhile
//   orv-bench-proxy-load stalled PROXY_PORT ECHO_PORT PID COUNT WAIT_S
//       COUNT connections that never greet, 200 from each of a range of
//       loopback addresses; memory per stalled connection;
//       new clients served meanwhile; then how many the proxy closed within
//       WAIT_S seconds
//
// Every connection stays on 127.0.0.1. Prints one "key=value" line per phase.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without
// including it.
#include <utility>

#include <boost/asio.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

tcp::endpoint local(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

long rssKb(int pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int echoServer(const char* portFile) {
  asio::io_context io;
  tcp::acceptor acc(io, local(0));
  {
    std::ofstream out(portFile);
    out << acc.local_endpoint().port() << "\n";
  }
  auto serve = [](tcp::socket s) -> asio::awaitable<void> {
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      const size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          tcp::socket s = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) asio::co_spawn(io, serve(std::move(s)), asio::detached);
        }
      },
      asio::detached);
  io.run();
  return 0;
}

// One relayed connection to the echo server through the proxy; the request
// and the greeting go in one write. Returns whether the proxy granted it.
asio::awaitable<bool> openRelay(tcp::socket& s, uint16_t proxyPort, uint16_t echoPort) {
  boost::system::error_code ec;
  co_await s.async_connect(local(proxyPort), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  const unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(echoPort >> 8),
                               static_cast<unsigned char>(echoPort & 0xFF)};
  co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  unsigned char rep[12];
  co_await asio::async_read(s, asio::buffer(rep), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && rep[1] == 0 && rep[3] == 0;
}

asio::awaitable<bool> echoOne(tcp::socket& s) {
  boost::system::error_code ec;
  char b = 'x';
  co_await asio::async_write(s, asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  char got = 0;
  co_await asio::async_read(s, asio::buffer(&got, 1), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && got == 'x';
}

// Runs `work(i)` for i in [0, n) with at most `window` in flight; returns how
// many answered true.
template <class Work>
size_t runAll(asio::io_context& io, size_t n, size_t window, Work work) {
  size_t next = 0;
  size_t ok = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < n) {
      const size_t i = next++;
      if (co_await work(i)) ++ok;
    }
  };
  for (size_t w = 0; w < std::min(window, n); ++w) asio::co_spawn(io, worker(), asio::detached);
  io.restart();
  io.run();
  return ok;
}

// Opens `n` fresh relays while the load is held and echoes one byte on each:
// how many were served and the slowest open-and-echo in milliseconds.
void freshClients(asio::io_context& io, uint16_t proxyPort, uint16_t echoPort, size_t n, size_t& served,
                  double& slowestMs) {
  slowestMs = 0;
  served = runAll(io, n, 1, [&](size_t) -> asio::awaitable<bool> {
    const auto t0 = Clock::now();
    tcp::socket s(io);
    const bool ok = (co_await openRelay(s, proxyPort, echoPort)) && (co_await echoOne(s));
    slowestMs = std::max(slowestMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    co_return ok;
  });
}

int relays(uint16_t proxyPort, uint16_t echoPort, int pid, size_t count) {
  asio::io_context io;
  const long before = rssKb(pid);
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (size_t i = 0; i < count; ++i) held.push_back(std::make_unique<tcp::socket>(io));
  const auto t0 = Clock::now();
  const size_t opened = runAll(io, count, 256, [&](size_t i) { return openRelay(*held[i], proxyPort, echoPort); });
  const double openS = std::chrono::duration<double>(Clock::now() - t0).count();
  const size_t echoed = runAll(io, count, 256, [&](size_t i) { return echoOne(*held[i]); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rssKb(pid);
  size_t served = 0;
  double slowest = 0;
  freshClients(io, proxyPort, echoPort, 20, served, slowest);
  const size_t echoedAgain = runAll(io, count, 256, [&](size_t i) { return echoOne(*held[i]); });
  std::printf(
      "relays=%zu opened=%zu echoed=%zu echoed_again=%zu open_s=%.2f rss_before_kb=%ld rss_after_kb=%ld "
      "kb_per_relay=%.2f fresh_served=%zu/20 fresh_slowest_ms=%.1f\n",
      count, opened, echoed, echoedAgain, openS, before, after,
      opened ? static_cast<double>(after - before) / static_cast<double>(opened) : 0.0, served, slowest);
  return 0;
}

int stalled(uint16_t proxyPort, uint16_t echoPort, int pid, size_t count, int waitS) {
  asio::io_context io;
  const long before = rssKb(pid);
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (size_t i = 0; i < count; ++i) held.push_back(std::make_unique<tcp::socket>(io));
  const size_t connected = runAll(io, count, 256, [&](size_t i) -> asio::awaitable<bool> {
    boost::system::error_code ec;
    // From a loopback address of their own for every 200, as many clients
    // would come: the proxy closes what one address holds beyond its share
    // of handshakes (256 by default).
    const size_t group = i / 200;
    held[i]->open(tcp::v4(), ec);
    if (!ec) {
      const auto from = asio::ip::make_address_v4("127.1." + std::to_string(group / 250) + "." +
                                                  std::to_string(group % 250 + 1));
      held[i]->bind(tcp::endpoint(from, 0), ec);
    }
    if (ec) co_return false;
    co_await held[i]->async_connect(local(proxyPort), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long after = rssKb(pid);
  size_t served = 0;
  double slowest = 0;
  freshClients(io, proxyPort, echoPort, 20, served, slowest);
  const auto since = Clock::now();
  // Each stalled connection waits for the proxy to close it, up to waitS.
  asio::steady_timer stop(io, std::chrono::seconds(waitS));
  size_t closed = 0;
  for (auto& s : held) {
    auto buf = std::make_shared<char>();
    s->async_read_some(asio::buffer(buf.get(), 1), [&closed, buf](const boost::system::error_code& ec, size_t) {
      if (ec != asio::error::operation_aborted) ++closed;
    });
  }
  stop.async_wait([&](const boost::system::error_code&) {
    for (auto& s : held) {
      boost::system::error_code ec;
      s->cancel(ec);
    }
  });
  io.restart();
  io.run();
  std::printf(
      "stalled=%zu connected=%zu rss_before_kb=%ld rss_after_kb=%ld kb_per_stalled=%.2f fresh_served=%zu/20 "
      "fresh_slowest_ms=%.1f closed_by_proxy_within_%ds=%zu (waited %.1fs)\n",
      count, connected, before, after,
      connected ? static_cast<double>(after - before) / static_cast<double>(connected) : 0.0, served, slowest, waitS,
      closed, std::chrono::duration<double>(Clock::now() - since).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "echo" && argc == 3) return echoServer(argv[2]);
    if (mode == "relays" && argc == 6) {
      return relays(static_cast<uint16_t>(std::atoi(argv[2])), static_cast<uint16_t>(std::atoi(argv[3])),
                    std::atoi(argv[4]), std::strtoul(argv[5], nullptr, 10));
    }
    if (mode == "stalled" && argc == 7) {
      return stalled(static_cast<uint16_t>(std::atoi(argv[2])), static_cast<uint16_t>(std::atoi(argv[3])),
                     std::atoi(argv[4]), std::strtoul(argv[5], nullptr, 10), std::atoi(argv[6]));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: %s echo PORTFILE | relays PROXY_PORT ECHO_PORT PID COUNT |"
               " stalled PROXY_PORT ECHO_PORT PID COUNT WAIT_S\n",
               argv[0]);
  return 2;
}
