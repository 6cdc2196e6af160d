// orv-agent benchmarks, run by hand:
//  1. GET /status with 32 concurrent keep-alive clients: requests per second
//     and p99 latency, against a bare cpp-httplib server answering the same
//     bytes in the same run (the peer).
//  2. POST /connect until its reply, with a tunnel program that listens at
//     once, against the 200 ms listener poll period that should dominate it.
// Needs the test programs (ORV_BUILD_TESTS=ON) next to orv-agent.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "agent_harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orv::testing::AgentProcess;
using orv::testing::FakeErp;
using orv::testing::TempDir;

// One loadStatus run makes 32 x 1500 = 48,000 requests, so its p99 is read from sorted index
// 47,520, with 479 samples above it.
constexpr int kClients = 32;
constexpr int kRequestsPerClient = 1500;

struct LoadResult {
  double rps = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  // Replies other than 200 and requests without a reply. Only printed: main still returns 0 when
  // it is above zero.
  int failures = 0;
};

LoadResult loadStatus(int port) {
  // Each thread writes only to its own slot and the outer vector is never resized, so the samples
  // need no lock.
  std::vector<std::vector<double>> lat(kClients);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // A client per thread gives each its own connection. It connects on its first request, so
      // that sample includes the connect time.
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      lat[static_cast<size_t>(c)].reserve(kRequestsPerClient);
      for (int i = 0; i < kRequestsPerClient; ++i) {
        const auto t0 = Clock::now();
        auto res = cli.Get("/status");
        const auto t1 = Clock::now();
        if (!res || res->status != 200) ++failures;
        // Failed requests are timed too and count towards the rate and the percentiles, so read
        // those together with the failure count.
        lat[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  // The threads hold references to the locals here, and lat may be read only once they have all
  // ended.
  for (auto& t : clients) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.rps = static_cast<double>(all.size()) / secs;
  r.p50Ms = all[all.size() / 2];
  r.p99Ms = all[all.size() * 99 / 100];
  r.failures = failures.load();
  return r;
}

// The peer: the HTTP library alone, same reply bytes, its own thread pool.
struct BareServer {
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  BareServer() {
    // Far above the 1500 requests a client sends, so the peer does not close a connection in the
    // middle of a run.
    srv.set_keep_alive_max_count(1000000);
    srv.set_tcp_nodelay(true);
    srv.Get("/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"active\":\"\",\"ok\":true,\"running\":false,\"socks\":\"127.0.0.1:1080\"}\n",
                      "application/json");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop, hence the thread. The port is already bound and stored
    // by then, and the constructor returns only once the server runs.
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop makes listen_after_bind return. Without it the join would wait forever, and srv must
  // outlive the thread that uses it.
  ~BareServer() {
    srv.stop();
    thread.join();
  }
};

}  // namespace

int main() {
  TempDir dir;
  {
    // Port 0 lets the system pick a free port, which port() then reports. The enclosing block ends
    // this agent and the peer before the second agent starts in the same folder.
    AgentProcess agent(dir.path(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}});
    if (!agent.waitReady()) {
      std::fprintf(stderr, "agent did not start:\n%s", agent.log().c_str());
      return 1;
    }
    BareServer peer;
    loadStatus(agent.port());  // warm-up
    // The two servers are loaded one after the other, so they do not compete for the processor.
    const LoadResult a = loadStatus(agent.port());
    const LoadResult p = loadStatus(peer.port);
    std::printf("GET /status, %d keep-alive clients x %d requests\n", kClients, kRequestsPerClient);
    std::printf("  orv-agent : %9.0f req/s  p50 %.3f ms  p99 %.3f ms  failures %d\n", a.rps, a.p50Ms, a.p99Ms,
                a.failures);
    std::printf("  bare peer : %9.0f req/s  p50 %.3f ms  p99 %.3f ms  failures %d\n", p.rps, p.p50Ms, p.p99Ms,
                p.failures);
    // Above 1 is good for the agent in throughput but bad in p99, where it means slower than the
    // peer.
    std::printf("  ratio agent/peer: throughput %.2f, p99 %.2f\n", a.rps / p.rps, a.p99Ms / p.p99Ms);
  }

  FakeErp erp;
  erp.replyParams("hy.example", 443, "a");
  const std::string tunnel =
      orv::testing::uniqueCopyOf(std::string(ORV_BENCH_BIN_DIR) + "/orv-test-fake-tunnel", dir.path(), "hyb-");
  const std::string socks = "127.0.0.1:" + std::to_string(orv::testing::freeLoopbackPort());
  AgentProcess agent(dir.path(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"},
                                  {"ORV_AGENT_SOCKS", socks},
                                  {"ORV_AGENT_HYSTERIA", tunnel},
                                  {"ORV_AGENT_HYCONF", dir.file("hysteria.yaml")}});
  if (!agent.waitReady()) {
    std::fprintf(stderr, "agent did not start:\n%s", agent.log().c_str());
    return 1;
  }
  constexpr int kConnects = 15;
  std::vector<double> ms;
  const std::string body = "{\"erp\":\"" + erp.base() + "\",\"token\":\"t\",\"order_no\":\"B1\"}";
  // No /disconnect is sent in between, so each run after the first reaches an agent that has
  // already answered an earlier /connect with 200.
  for (int i = 0; i < kConnects; ++i) {
    const auto t0 = Clock::now();
    const auto r = agent.request("POST", "/connect", body);
    const auto t1 = Clock::now();
    // One failure ends the program, so the statistics below cover exactly 15 successful runs and
    // never an empty list.
    if (r.status != 200) {
      std::fprintf(stderr, "connect failed: %d %s\n", r.status, r.body.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  // front, back and the middle index need sorted order. With 15 runs, index 7 is the exact median.
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  const double mean = sum / static_cast<double>(ms.size());
  std::printf("POST /connect to reply (tunnel listens at once), %d runs\n", kConnects);
  std::printf("  min %.1f ms  median %.1f ms  mean %.1f ms  max %.1f ms\n", ms.front(), ms[ms.size() / 2], mean,
              ms.back());
  // 1.00 means the median equals one poll period; a median of 100 ms would print 0.50.
  std::printf("  ratio median / 200 ms poll period: %.2f\n", ms[ms.size() / 2] / 200.0);
  return 0;
}
