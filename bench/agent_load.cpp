// orv-agent under load, run by hand (Linux: reads the agent's /proc entry):
//  1. 20,000 mixed requests from 64 clients, with keep-alive and with a new
//     connection per request: failures, p50/p99, and the agent's threads
//     and descriptors before, at the peak and after.
//  2. 5,000 idle connections: the agent's CPU while they sit, then requests
//     answered while they stay open, then descriptors after they close.
// Loopback only; the whole run is bounded by a watchdog.
#include <httplib.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "agent_harness.hpp"
#include "platform/resources.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orv::testing::AgentProcess;
using orv::testing::TempDir;

constexpr int kClients = 64;
constexpr int kRequests = 20000;
constexpr int kIdle = 5000;

struct ProcFigures {
  int threads = 0;
  int fds = 0;
  double cpuSeconds = 0;
  long rssKb = 0;
};

ProcFigures procFigures(int pid) {
  ProcFigures f;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++f.fds;
  }
  std::ifstream stat(base + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(all.substr(close + 2));
    std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
    // utime and stime are fields 14 and 15 of the whole line.
    if (fields.size() > 12) {
      f.cpuSeconds = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / 100.0;
    }
  }
  return f;
}

struct Mixed {
  std::string method, path, body;
  int status;
};

const std::vector<Mixed>& mixedRequests() {
  static const std::vector<Mixed> m = {
      {"GET", "/status", "", 200},
      {"GET", "/social/accounts", "", 200},
      {"POST", "/disconnect", "", 200},
      {"OPTIONS", "/status", "", 204},
      {"GET", "/egress", "", 503},
      {"POST", "/connect", "{}", 400},
      {"GET", "/social/status?id=x", "", 200},
      {"GET", "/nowhere", "", 404},
  };
  return m;
}

struct LoadResult {
  int failures = 0;
  double seconds = 0, p50 = 0, p99 = 0, max = 0;
  ProcFigures peak;
};

httplib::Result send(httplib::Client& cli, const Mixed& m) {
  httplib::Headers h;
  if (m.method == "OPTIONS") h.emplace("Origin", "moz-extension://bench");
  if (m.method == "GET") return cli.Get(m.path.c_str(), h);
  if (m.method == "OPTIONS") return cli.Options(m.path.c_str(), h);
  return cli.Post(m.path.c_str(), h, m.body, "application/json");
}

LoadResult load(int port, int pid, bool keepAlive, int clients, int requests) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<int> failures{0};
  std::atomic<int> next{0};
  std::atomic<bool> done{false};
  LoadResult r;
  std::thread sampler([&] {
    while (!done.load()) {
      const ProcFigures f = procFigures(pid);
      r.peak.threads = std::max(r.peak.threads, f.threads);
      r.peak.fds = std::max(r.peak.fds, f.fds);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      auto cli = std::make_unique<httplib::Client>("127.0.0.1", port);
      for (int i; (i = next.fetch_add(1)) < requests;) {
        if (!keepAlive) cli = std::make_unique<httplib::Client>("127.0.0.1", port);
        cli->set_keep_alive(keepAlive);
        cli->set_connection_timeout(10, 0);
        cli->set_read_timeout(10, 0);
        const Mixed& m = mixedRequests()[static_cast<size_t>(i) % mixedRequests().size()];
        const auto t0 = Clock::now();
        auto res = send(*cli, m);
        lat[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!res || res->status != m.status) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  r.failures = failures.load();
  if (!all.empty()) {
    r.p50 = all[all.size() / 2];
    r.p99 = all[all.size() * 99 / 100];
    r.max = all.back();
  }
  return r;
}

// Waits (at most 10 s) until the agent is back to `base` threads and
// descriptors; returns what it has then.
ProcFigures settle(int pid, const ProcFigures& base) {
  ProcFigures f;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  do {
    f = procFigures(pid);
    if (f.threads <= base.threads && f.fds <= base.fds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < deadline);
  return f;
}

void printLoad(const char* mode, const LoadResult& r, const ProcFigures& base, const ProcFigures& after) {
  std::printf("%s: %d requests, %d clients: %.2f s (%.0f req/s), failures %d, p50 %.2f ms, p99 %.2f ms, max %.1f ms\n",
              mode, kRequests, kClients, r.seconds, kRequests / r.seconds, r.failures, r.p50, r.p99, r.max);
  std::printf("  agent threads %d -> peak %d -> %d, fds %d -> peak %d -> %d (%s)\n", base.threads, r.peak.threads,
              after.threads, base.fds, r.peak.fds, after.fds,
              after.threads <= base.threads && after.fds <= base.fds ? "back to baseline" : "NOT back to baseline");
}

}  // namespace

int main() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(10));
    std::fprintf(stderr, "agent_load: watchdog: took longer than 10 minutes\n");
    std::_Exit(2);
  }).detach();
  orv::platform::raiseOpenFileLimit();
  TempDir dir;
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}, {"ORV_AGENT_DATA", dir.str()}});
  if (!agent.waitReady()) {
    std::fprintf(stderr, "agent did not start:\n%s", agent.log().c_str());
    return 1;
  }
  const int pid = agent.process().pid();
  const int port = agent.port();
  load(port, pid, true, 8, 2000);  // warm-up
  const ProcFigures base = settle(pid, procFigures(pid));
  std::printf("agent baseline: %d threads, %d fds, RSS %ld KiB\n", base.threads, base.fds, base.rssKb);

  const LoadResult ka = load(port, pid, true, kClients, kRequests);
  printLoad("keep-alive", ka, base, settle(pid, base));
  const LoadResult nc = load(port, pid, false, kClients, kRequests);
  printLoad("new connection per request", nc, base, settle(pid, base));

  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> idle;
  idle.reserve(kIdle);
  const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
  int refused = 0;
  for (int i = 0; i < kIdle; ++i) {
    asio::ip::tcp::socket s(ioc);
    std::error_code ec;
    s.connect(ep, ec);
    if (ec) {
      ++refused;
      continue;
    }
    idle.push_back(std::move(s));
  }
  // Until the agent has taken every one of them (at most 30 s), so the
  // figures below are of idleness, not of accepting.
  const auto acceptDeadline = Clock::now() + std::chrono::seconds(30);
  while (procFigures(pid).fds < base.fds + static_cast<int>(idle.size()) && Clock::now() < acceptDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProcFigures held = procFigures(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const ProcFigures idleEnd = procFigures(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("idle: %zu connections open (%d failed to connect): agent holds %d fds, %d threads, RSS %ld KiB; "
              "CPU while idle %.1f %% of a core over %.1f s\n",
              idle.size(), refused, held.fds, held.threads, held.rssKb,
              100.0 * (idleEnd.cpuSeconds - held.cpuSeconds) / wall, wall);
  const LoadResult during = load(port, pid, true, 8, 2000);
  std::printf("  while idle connections stay open: 2000 requests, 8 keep-alive clients: failures %d, p99 %.2f ms\n",
              during.failures, during.p99);
  int stillOpen = 0;
  for (auto& s : idle) {
    // A connection the agent closed reads as ended at once.
    s.non_blocking(true);
    char b;
    std::error_code ec;
    s.read_some(asio::buffer(&b, 1), ec);
    if (ec == asio::error::would_block) ++stillOpen;
  }
  std::printf("  %d of %zu idle connections still open after that\n", stillOpen, idle.size());
  idle.clear();
  const ProcFigures after = settle(pid, base);
  std::printf("  after closing them: agent fds %d, threads %d (%s)\n", after.fds, after.threads,
              after.fds <= base.fds && after.threads <= base.threads ? "back to baseline" : "NOT back to baseline");
  const bool ok = ka.failures == 0 && nc.failures == 0 && during.failures == 0;
  return ok ? 0 : 1;
}
