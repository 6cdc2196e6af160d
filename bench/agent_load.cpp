// orv-agent under load, run by hand (Linux: reads the agent's /proc entry):
//  1. 20,000 mixed requests from 64 clients, with keep-alive and with a new
//     connection per request, as fast as they are answered, then 10,000 of
//     them at 1,000 a second: failures, p50/p99/max, the request kind with
//     the highest p99, and the agent's threads and descriptors before, at
//     the peak and after.
//  2. 5,000 idle connections: the agent's CPU while they sit, then requests
//     answered while they stay open, then descriptors after they close.
//  3. 100 open/close cycles of one account environment (child agent with
//     the test tunnel, the test browser): afterwards no process, zombie or
//     listening port left, the agent's threads and descriptors back near
//     their baseline.
//  4. 50 forced ends (SIGKILL) of the agent while clients create, change and
//     delete accounts: after each, the accounts file parses and holds every
//     acknowledged write; the next start leaves no temporary file.
//  5. Attacks: requests whose path segment is 10,000 bytes or more (plain
//     and percent-escaped), 300 /connect requests against an ERP service
//     that accepts and never answers, and 2,000 connections sending their
//     body slowly at a descriptor limit of 1,024: how each is answered, the
//     agent's threads and descriptors, and whether new clients still get
//     served.
//  6. A large accounts file (110,000 accounts, about 50 MB): the time of a
//     request that touches one account, of the list, of an update, the
//     first time and again.
// Loopback only; the whole run is bounded by a watchdog.
//
//   orv-agent-load [--library-client] [load] [environments] [kills] [attacks] [store]
// (no phase: all; --library-client: the load phase's clients use cpp-httplib,
// see ClientKind)
#include <httplib.h>

#include <utility>  // before Boost 1.74's awaitable.hpp, which uses std::exchange without it
#include <boost/asio.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "agent_harness.hpp"
#include "common/json.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/resources.hpp"
#include "../tests/integration/agent/raw_http.hpp"

namespace {

namespace asio = boost::asio;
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
  std::string slowest;  // the request with the highest p99, and that p99
};

// How the load's clients write a request. `oneWrite`: head and body in one
// write, as a browser sends a small request. `library`: through cpp-httplib,
// which writes a POST's head and then its body in a second write without
// TCP_NODELAY; the body then waits for the server to acknowledge the head,
// which a server that has nothing to send yet delays by up to 40 ms. Kept to
// show that difference (`--library-client`).
enum class ClientKind { oneWrite, library };
ClientKind clientKind = ClientKind::oneWrite;

httplib::Result sendWithLibrary(httplib::Client& cli, const Mixed& m) {
  httplib::Headers h;
  if (m.method == "OPTIONS") h.emplace("Origin", "moz-extension://bench");
  if (m.method == "GET") return cli.Get(m.path.c_str(), h);
  if (m.method == "OPTIONS") return cli.Options(m.path.c_str(), h);
  return cli.Post(m.path.c_str(), h, m.body, "application/json");
}

std::string requestText(const Mixed& m, int port, bool keepAlive) {
  std::string r = m.method + " " + m.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (m.method == "OPTIONS") r += "Origin: moz-extension://bench\r\n";
  if (!keepAlive) r += "Connection: close\r\n";
  if (m.method == "POST") {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(m.body.size()) + "\r\n";
  }
  return r + "\r\n" + m.body;
}

// One client's requests, each timed from before its connection is made
// (when it needs one) to the end of the reply. The status, 0 for none.
class LoadClient {
 public:
  LoadClient(int port, bool keepAlive) : port_(port), keepAlive_(keepAlive) {}

  int send(const Mixed& m) {
    if (clientKind == ClientKind::library) {
      if (!keepAlive_ || !cli_) {
        cli_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        cli_->set_keep_alive(keepAlive_);
        cli_->set_connection_timeout(10, 0);
        cli_->set_read_timeout(10, 0);
      }
      auto res = sendWithLibrary(*cli_, m);
      return res ? res->status : 0;
    }
    if (!keepAlive_ || !conn_) conn_ = std::make_unique<orv::testing::RawConn>(port_);
    std::optional<orv::testing::RawReply> r;
    if (conn_->connected() && conn_->send(requestText(m, port_, keepAlive_))) r = conn_->readReply();
    if (!r || r->header("Connection") == "close") conn_.reset();
    return r ? r->status : 0;
  }

 private:
  const int port_;
  const bool keepAlive_;
  std::unique_ptr<httplib::Client> cli_;
  std::unique_ptr<orv::testing::RawConn> conn_;
};

// `rate` 0: each client sends its next request as soon as it has the reply
// (the latency then grows with the queue 64 busy clients make on this
// machine: clients / throughput). Otherwise the clients together send
// `rate` requests a second on a fixed schedule, and a request's time counts
// from when it was due, so a client held up is not excused.
LoadResult load(int port, int pid, bool keepAlive, int clients, int requests, double rate = 0) {
  const size_t kinds = mixedRequests().size();
  // Per client, per kind of request.
  std::vector<std::vector<std::vector<double>>> lat(static_cast<size_t>(clients),
                                                    std::vector<std::vector<double>>(kinds));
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
      LoadClient cli(port, keepAlive);
      const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          rate > 0 ? clients / rate : 0));
      // Clients start spread over one interval.
      auto due = Clock::now() + every * c / clients;
      for (int i; (i = next.fetch_add(1)) < requests;) {
        const size_t kind = static_cast<size_t>(i) % kinds;
        const Mixed& m = mixedRequests()[kind];
        if (rate > 0) std::this_thread::sleep_until(due);
        const auto t0 = rate > 0 ? due : Clock::now();
        due += every;
        const int status = cli.send(m);
        lat[static_cast<size_t>(c)][kind].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (status != m.status) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  std::vector<double> all;
  double worstKindP99 = -1;
  for (size_t k = 0; k < kinds; ++k) {
    std::vector<double> kind;
    for (auto& perClient : lat) kind.insert(kind.end(), perClient[k].begin(), perClient[k].end());
    if (kind.empty()) continue;
    std::sort(kind.begin(), kind.end());
    const double p99 = kind[kind.size() * 99 / 100];
    if (p99 > worstKindP99) {
      worstKindP99 = p99;
      char text[160];
      std::snprintf(text, sizeof text, "%s %s p99 %.2f ms", mixedRequests()[k].method.c_str(),
                    mixedRequests()[k].path.c_str(), p99);
      r.slowest = text;
    }
    all.insert(all.end(), kind.begin(), kind.end());
  }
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

void printLoad(const std::string& mode, const LoadResult& r, const ProcFigures& base, const ProcFigures& after,
               int requests = kRequests) {
  std::printf("%s: %d requests, %d clients: %.2f s (%.0f req/s), failures %d, p50 %.2f ms, p99 %.2f ms, max %.1f ms\n",
              mode.c_str(), requests, kClients, r.seconds, requests / r.seconds, r.failures, r.p50, r.p99, r.max);
  std::printf("  slowest request: %s\n", r.slowest.c_str());
  std::printf("  agent threads %d -> peak %d -> %d, fds %d -> peak %d -> %d (%s)\n", base.threads, r.peak.threads,
              after.threads, base.fds, r.peak.fds, after.fds,
              after.threads <= base.threads && after.fds <= base.fds ? "back to baseline" : "NOT back to baseline");
}

namespace fs = std::filesystem;
using orv::json::Value;

bool listening(int port) {
  return orv::platform::tcpAccepts("127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(300));
}

// Children of `pid` that have ended and were not reaped.
int zombiesOf(int pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == pid) ++n;
  }
  return n;
}

// Waits (at most `limit`) for `pred`.
template <class F>
bool waitUntil(F pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A main agent in a program folder of its own, as the account suites set it
// up: bin/orv-agent (child agents run the same file), bin/hysteria (the test
// tunnel), profile/ (template), browser/firefox (the test browser, which
// records its pid). Whatever it leaves running from the folder, and every
// recorded browser, is ended by the destructor.
class FolderAgent {
 public:
  explicit FolderAgent(const TempDir& dir) : dir_(dir.str()), app_(dir_ / "app"), records_(dir_ / "records") {
    fs::create_directories(app_ / "bin");
    fs::create_directories(app_ / "profile");
    fs::create_directories(app_ / "browser");
    fs::create_directories(records_);
    fs::copy_file(orv::testing::agentProgram(), app_ / "bin" / "orv-agent");
    fs::copy_file(orv::testkit::testProgram("orv-test-fake-tunnel"), app_ / "bin" / "hysteria");
    std::ofstream(app_ / "profile" / "user.js") << "user_pref(\"template\", 1);\n";
    fs::create_symlink(orv::testkit::testProgram("orv-test-fake-browser"), app_ / "browser" / "firefox");
    log_ = (dir_ / "agent.log").string();
    orv::platform::ProcessSpec spec;
    spec.program = (app_ / "bin" / "orv-agent").string();
    std::vector<std::string> env;
    for (const auto& e : orv::platform::environment()) {
      if (e.rfind("ORV_", 0) != 0 && e.rfind("CURL_CA_BUNDLE=", 0) != 0) env.push_back(e);
    }
    env.push_back("ORV_AGENT_LISTEN=127.0.0.1:0");
    env.push_back("ORV_AGENT_SOCKS=127.0.0.1:" + std::to_string(orv::testkit::freeLoopbackPort()));
    env.push_back("ORV_AGENT_DATA=" + (dir_ / "data").string());
    // A tunnel name of this run's own: the main agent ends every process of
    // that name when it starts.
    env.push_back("ORV_AGENT_HYSTERIA=" + orv::testkit::uniqueCopyOf(orv::testkit::testProgram("orv-test-fake-tunnel"),
                                                                    dir_.string(), "hy-main-"));
    env.push_back("ORV_AGENT_HYCONF=" + (dir_ / "main-hysteria.yaml").string());
    env.push_back("ORV_AGENT_AUTH=" + token_);
    env.push_back("ORV_FAKE_BROWSER_RECORD_DIR=" + records_.string());
    spec.env = env;
    spec.out = orv::platform::Stdio::appendFile;
    spec.outFile = log_;
    spec.err = orv::platform::Stdio::appendFile;
    spec.errFile = log_;
    spec.endWithParent = true;  // also when the watchdog ends this program
    auto p = orv::platform::Process::start(spec);
    if (!p) throw std::runtime_error(p.error().message());
    proc_ = orv::platform::ProcessGuard(std::move(*p));
  }
  ~FolderAgent() {
    if (proc_.has() && !proc_->tryWait()) (void)call("POST", "/disconnect");
    proc_.reset();
    for (int pid : leftovers()) (void)orv::platform::killProcessId(pid);
  }
  FolderAgent(const FolderAgent&) = delete;
  FolderAgent& operator=(const FolderAgent&) = delete;

  bool waitReady() {
    const std::string marker = "orv-agent on http://127.0.0.1:";
    return waitUntil(
        [&] {
          const std::string text = readFile(log_);
          if (auto pos = text.find(marker); pos != std::string::npos) port_ = std::atoi(text.c_str() + pos + marker.size());
          return port_ > 0 || proc_->tryWait().has_value();
        },
        std::chrono::seconds(20)) && port_ > 0;
  }
  int pid() { return proc_->pid(); }
  std::string log() const { return readFile(log_); }

  orv::testing::HttpReply call(const std::string& method, const std::string& path, const std::string& body = {}) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(60, 0);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers.emplace("X-Orv-Auth", token_);
    req.body = body;
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    orv::testing::HttpReply out;
    if (auto res = cli.send(req)) {
      out.status = res->status;
      out.body = res->body;
    }
    return out;
  }

  // Processes still running from the program folder (child agents, tunnels;
  // the main agent left out) and recorded browsers still running.
  std::vector<int> leftovers() {
    std::vector<int> out;
    const int self = proc_.has() && !proc_->tryWait() ? proc_->pid() : -1;
    for (const auto& p : orv::platform::listProcesses()) {
      if (p.pid != self && p.exePath.rfind(dir_.string() + "/", 0) == 0) out.push_back(p.pid);
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator(records_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      auto rec = orv::json::parseFirst(readFile(it->path()));
      if (rec && rec->contains("pid") && orv::platform::processRunning((*rec)["pid"].get<int>())) {
        out.push_back((*rec)["pid"].get<int>());
      }
    }
    return out;
  }

  bool running(const std::string& id) {
    auto list = orv::json::parseFirst(call("GET", "/social/accounts").body);
    if (!list) return false;
    for (const auto& a : (*list)["accounts"]) {
      if (a["id"] == id) return a["running"].get<bool>();
    }
    return false;
  }

 private:
  fs::path dir_, app_, records_;
  std::string log_;
  const std::string token_ = "bench-token";
  orv::platform::ProcessGuard proc_;
  int port_ = 0;
};

constexpr int kCycles = 100;

// Phase 3: open and close one environment kCycles times.
bool environmentCycles() {
  TempDir dir;
  orv::testing::FakeErp erp;
  erp.replyParams("hy.example", 8443, "bench-tunnel-auth");
  FolderAgent agent(dir);
  if (!agent.waitReady()) {
    std::fprintf(stderr, "agent did not start:\n%s", agent.log().c_str());
    return false;
  }
  const int pid = agent.pid();
  const auto created = orv::json::parseFirst(
      agent.call("POST", "/social/accounts", R"({"displayName":"bench","cloudOrderNo":"ORD-BENCH"})").body);
  if (!created || !(*created)["ok"].get<bool>()) {
    std::fprintf(stderr, "account not created:\n%s", agent.log().c_str());
    return false;
  }
  const Value& acc = (*created)["account"];
  const std::string id = acc["id"].get<std::string>();
  const int socks = acc["socksPort"].get<int>(), agentPort = acc["agentPort"].get<int>();
  const std::string openBody = orv::json::dump(Value{{"erp", erp.base()}, {"token", "erp-bench-token"}});

  // One open and close: 200 and true, then (bounded) no run and no port.
  std::vector<double> openMs, closeMs;
  auto cycle = [&]() -> std::string {
    const auto t0 = Clock::now();
    const auto open = agent.call("POST", "/social/accounts/" + id + "/open", openBody);
    if (open.status != 200) return "open: " + std::to_string(open.status) + " " + open.body;
    const auto t1 = Clock::now();
    const auto close = agent.call("POST", "/social/accounts/" + id + "/close");
    if (close.status != 200) return "close: " + std::to_string(close.status) + " " + close.body;
    if (!waitUntil([&] { return !agent.running(id); }, std::chrono::seconds(20))) return "still running after close";
    if (!waitUntil([&] { return !listening(socks) && !listening(agentPort); }, std::chrono::seconds(20))) {
      return "ports still listening after close";
    }
    const auto t2 = Clock::now();
    openMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    closeMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    return {};
  };
  const ProcFigures cold = procFigures(pid);
  if (std::string err = cycle(); !err.empty()) {  // warm-up
    std::fprintf(stderr, "environment warm-up cycle failed: %s\n%s", err.c_str(), agent.log().c_str());
    return false;
  }
  openMs.clear();
  closeMs.clear();
  const ProcFigures base = settle(pid, procFigures(pid));
  ProcFigures peak = base;
  int failures = 0;
  std::string firstFailure;
  const auto start = Clock::now();
  for (int i = 0; i < kCycles; ++i) {
    if (std::string err = cycle(); !err.empty()) {
      ++failures;
      if (firstFailure.empty()) firstFailure = err;
    }
    const ProcFigures f = procFigures(pid);
    peak.threads = std::max(peak.threads, f.threads);
    peak.fds = std::max(peak.fds, f.fds);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const ProcFigures after = settle(pid, base);
  const std::vector<int> left = agent.leftovers();
  const int zombies = zombiesOf(pid);
  const bool portsFree = !listening(socks) && !listening(agentPort);
  std::sort(openMs.begin(), openMs.end());
  std::sort(closeMs.begin(), closeMs.end());
  auto pct = [](const std::vector<double>& v, int p) { return v.empty() ? 0.0 : v[v.size() * p / 100]; };
  std::printf("environments: %d open/close cycles (child agent, test tunnel, test browser): %.1f s, failures %d%s%s\n",
              kCycles, seconds, failures, firstFailure.empty() ? "" : ", first: ", firstFailure.c_str());
  std::printf("  open p50 %.0f ms, p99 %.0f ms; close until torn down p50 %.0f ms, p99 %.0f ms\n", pct(openMs, 50),
              pct(openMs, 99), pct(closeMs, 50), pct(closeMs, 99));
  // Near: pools of the agent may keep one more thread or connection than
  // after the warm-up; one per cycle would show as a hundred.
  const bool back = after.threads <= base.threads && after.fds <= base.fds;
  const bool near = after.threads <= base.threads + 1 && after.fds <= base.fds + 2;
  std::printf("  agent threads %d (before any open %d) -> peak %d -> %d, fds %d (%d) -> peak %d -> %d (%s)\n",
              base.threads, cold.threads, peak.threads, after.threads, base.fds, cold.fds, peak.fds, after.fds,
              back ? "back to baseline" : near ? "near baseline: at most 1 thread, 2 fds more" : "NOT back to baseline");
  std::printf("  left behind: %zu processes, %d zombies, ports %d/%d %s\n", left.size(), zombies, socks, agentPort,
              portsFree ? "free" : "STILL LISTENING");
  return failures == 0 && left.empty() && zombies == 0 && portsFree && near;
}

constexpr int kKills = 50;
constexpr int kWriters = 8;

// What one writer knows of one account it created (acknowledged creates
// only). Display names carry the writer's sequence number: "w<n>-<seq>".
struct Tracked {
  long acked = 0;      // last acknowledged name
  long sent = 0;       // last name sent (acknowledged or not)
  bool deleteSent = false;
  bool deleteAcked = false;
};

struct Writer {
  int n = 0;
  long seq = 0;
  std::map<std::string, Tracked> accounts;
  std::vector<std::string> live;  // created, no delete sent, oldest first
  std::mt19937 rng;
  long acks = 0, refusals = 0, cut = 0;
  std::string firstRefusal;
};

long seqOf(const std::string& name, int writer) {
  const std::string prefix = "w" + std::to_string(writer) + "-";
  return name.rfind(prefix, 0) == 0 ? std::atol(name.c_str() + prefix.size()) : -1;
}

// One request of a writer, through its client; false when no reply came
// (the agent was killed).
bool writeOnce(Writer& w, httplib::Client& cli) {
  const long seq = ++w.seq;
  const std::string body = orv::json::dump(
      Value{{"displayName", "w" + std::to_string(w.n) + "-" + std::to_string(seq)}, {"cloudOrderNo", "ORD-KILL"}});
  std::string target;
  enum { create, update, remove } op;
  if (w.live.size() < 3) {
    op = create;
  } else if (w.rng() % 10 < 7) {
    op = update;
    target = w.live[w.rng() % w.live.size()];
    w.accounts[target].sent = seq;
  } else {
    op = remove;
    target = w.live.front();
    w.live.erase(w.live.begin());
    w.accounts[target].deleteSent = true;
  }
  const httplib::Result res = op == create   ? cli.Post("/social/accounts", body, "application/json")
                              : op == update ? cli.Put(("/social/accounts/" + target).c_str(), body, "application/json")
                                             : cli.Delete(("/social/accounts/" + target).c_str());
  if (!res) {
    ++w.cut;
    return false;
  }
  if (res->status / 100 != 2) {
    if (w.refusals++ == 0) w.firstRefusal = std::to_string(res->status) + " " + res->body;
    return true;
  }
  ++w.acks;
  if (op == create) {
    auto v = orv::json::parseFirst(res->body);
    if (!v) return true;
    const std::string id = (*v)["account"]["id"].get<std::string>();
    w.accounts[id] = Tracked{seq, seq, false, false};
    w.live.push_back(id);
  } else if (op == update) {
    w.accounts[target].acked = seq;
  } else {
    w.accounts[target].deleteAcked = true;
  }
  return true;
}

int tempFilesOf(const fs::path& file) {
  const std::string prefix = orv::platform::atomicWriteTempPrefix(file.string());
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(file.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// Phase 4: kKills forced ends of the agent during account writes.
bool killsDuringWrites() {
  TempDir dir;
  const fs::path data = fs::path(dir.str()) / "data";
  const fs::path file = data / "social-accounts.json";
  std::vector<Writer> writers(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers[static_cast<size_t>(i)].n = i;
    writers[static_cast<size_t>(i)].rng.seed(static_cast<unsigned>(i + 1));
  }
  std::mt19937 rng(12345);
  int unparsable = 0, lost = 0, tempAfterStart = 0, tempLeftByKills = 0, startFailures = 0;
  std::string firstLoss;
  for (int round = 0; round <= kKills; ++round) {
    const int tempBefore = tempFilesOf(file);
    AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}, {"ORV_AGENT_DATA", data.string()}});
    if (!agent.waitReady()) {
      ++startFailures;
      std::fprintf(stderr, "kills: agent did not start after kill %d:\n%s", round, agent.log().c_str());
      continue;
    }
    // The start removes what the last kill left, before any write of ours.
    tempAfterStart += tempFilesOf(file);
    tempLeftByKills += tempBefore;
    if (round == kKills) {
      // After the last kill: the agent reads the file it left.
      const auto list = agent.request("GET", "/social/accounts");
      if (list.status != 200) ++unparsable;
      break;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& w : writers) {
      threads.emplace_back([&w, &stop, port = agent.port()] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_connection_timeout(5, 0);
        cli.set_read_timeout(10, 0);
        while (!stop.load() && writeOnce(w, cli)) {
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
    (void)agent.process().kill();
    const auto ended = agent.waitExit(std::chrono::seconds(10));
    stop = true;
    for (auto& t : threads) t.join();
    if (!ended) {
      std::fprintf(stderr, "kills: agent did not end after SIGKILL\n");
      return false;
    }

    // The file as the kill left it: parses, and holds every acknowledged write.
    const std::string text = readFile(file);
    auto doc = orv::json::parseFirst(text);
    if (!doc || !doc->contains("accounts")) {
      ++unparsable;
      continue;
    }
    std::map<std::string, std::string> stored;
    for (const auto& a : (*doc)["accounts"]) stored[a["id"].get<std::string>()] = a["displayName"].get<std::string>();
    for (auto& w : writers) {
      for (const auto& [id, t] : w.accounts) {
        const auto it = stored.find(id);
        std::string why;
        if (t.deleteAcked) {
          if (it != stored.end()) why = "deleted account still stored";
        } else if (it == stored.end()) {
          if (!t.deleteSent) why = "account missing";
        } else {
          const long s = seqOf(it->second, w.n);
          if (s < t.acked || s > t.sent) why = "stored name " + it->second + ", acknowledged w" + std::to_string(w.n) + "-" + std::to_string(t.acked);
        }
        if (!why.empty()) {
          ++lost;
          if (firstLoss.empty()) firstLoss = id + ": " + why;
        }
      }
    }
    // Creates the kill cut off may have been stored: their writers take them
    // over, so the accounts (and port pairs) in use stay few.
    for (const auto& [id, name] : stored) {
      for (auto& w : writers) {
        const long s = seqOf(name, w.n);
        if (s < 0 || w.accounts.count(id) > 0) continue;
        w.accounts[id] = Tracked{s, s, false, false};
        w.live.push_back(id);
      }
    }
  }
  long acks = 0, refusals = 0, cut = 0;
  std::string firstRefusal;
  for (const auto& w : writers) {
    acks += w.acks;
    refusals += w.refusals;
    cut += w.cut;
    if (firstRefusal.empty()) firstRefusal = w.firstRefusal;
  }
  std::printf("kills: %d SIGKILLs of the agent while %d clients create, change and delete accounts\n", kKills,
              kWriters);
  std::printf("  writes acknowledged %ld, refused %ld%s%s, cut off by a kill %ld\n", acks, refusals,
              firstRefusal.empty() ? "" : " (first: ", firstRefusal.empty() ? "" : (firstRefusal + ")").c_str(), cut);
  std::printf("  accounts file unparsable %d times, acknowledged writes missing %d%s%s\n", unparsable, lost,
              firstLoss.empty() ? "" : ", first: ", firstLoss.c_str());
  std::printf("  temporary files left by the kills %d, still there after the next start %d; failed starts %d\n",
              tempLeftByKills, tempAfterStart, startFailures);
  return unparsable == 0 && lost == 0 && tempAfterStart == 0 && startFailures == 0 && refusals == 0;
}

// Phases 1 and 2.
bool loadPhases() {
  TempDir dir;
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}, {"ORV_AGENT_DATA", dir.str()}});
  if (!agent.waitReady()) {
    std::fprintf(stderr, "agent did not start:\n%s", agent.log().c_str());
    return false;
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
  // The same clients at a fixed rate, well below what the machine serves:
  // the time of a request itself rather than of the queue.
  constexpr double kPacedRate = 1000;
  constexpr int kPaced = 5000;
  const LoadResult kaPaced = load(port, pid, true, kClients, kPaced, kPacedRate);
  printLoad("keep-alive at 1,000 req/s", kaPaced, base, settle(pid, base), kPaced);
  const LoadResult ncPaced = load(port, pid, false, kClients, kPaced, kPacedRate);
  printLoad("new connection per request at 1,000 req/s", ncPaced, base, settle(pid, base), kPaced);

  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> idle;
  idle.reserve(kIdle);
  const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
  int refused = 0;
  for (int i = 0; i < kIdle; ++i) {
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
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
  std::printf("  while idle connections stay open: 2000 requests, 8 keep-alive clients: failures %d, p50 %.2f ms, "
              "p99 %.2f ms, max %.1f ms (slowest: %s)\n",
              during.failures, during.p50, during.p99, during.max, during.slowest.c_str());
  int stillOpen = 0;
  for (auto& s : idle) {
    // A connection the agent closed reads as ended at once.
    s.non_blocking(true);
    char b;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&b, 1), ec);
    if (ec == asio::error::would_block) ++stillOpen;
  }
  std::printf("  %d of %zu idle connections still open after that\n", stillOpen, idle.size());
  idle.clear();
  const ProcFigures after = settle(pid, base);
  std::printf("  after closing them: agent fds %d, threads %d (%s)\n", after.fds, after.threads,
              after.fds <= base.fds && after.threads <= base.threads ? "back to baseline" : "NOT back to baseline");
  return ka.failures == 0 && nc.failures == 0 && kaPaced.failures == 0 && ncPaced.failures == 0 &&
         during.failures == 0;
}

// One request on a new connection: the reply's status, 0 when none came
// within 10 s.
int rawStatus(int port, const std::string& request) {
  orv::testing::RawConn conn(port);
  if (!conn.connected() || !conn.send(request)) return 0;
  const auto r = conn.readReply();
  return r ? r->status : 0;
}

double percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * static_cast<size_t>(p) / 100];
}

// 5a: long paths, each kind 200 times on new connections.
bool longPaths(AgentProcess& agent) {
  const std::string host = "Host: " + agent.hostport() + "\r\n\r\n";
  std::string escaped;
  for (int i = 0; i < 10000; ++i) escaped += "%41";
  struct Kind {
    const char* name;
    std::string target;
  };
  const std::vector<Kind> kinds = {
      {"segment of 10,000 bytes", "/social/accounts/" + std::string(10000, 'a') + "/egress"},
      {"segment of 10,000 escaped bytes", "/social/accounts/" + escaped + "/egress"},
      {"segment of 60,000 bytes", "/social/accounts/" + std::string(60000, 'a') + "/egress"},
  };
  bool ok = true;
  for (const auto& k : kinds) {
    std::map<int, int> statuses;
    std::vector<double> lat;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      ++statuses[rawStatus(agent.port(), "GET " + k.target + " HTTP/1.1\r\n" + host)];
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::string text;
    for (const auto& [st, n] : statuses) text += (text.empty() ? "" : ", ") + std::to_string(n) + " x " + std::to_string(st);
    const bool alive = !agent.process().tryWait().has_value();
    std::printf("  long path, %s: 200 requests: %s; p50 %.2f ms, p99 %.2f ms; agent %s\n", k.name, text.c_str(),
                percentile(lat, 50), percentile(lat, 99), alive ? "still serving" : "ENDED");
    ok = ok && alive && statuses[414] == 200;
    if (!alive) return false;
  }
  return ok;
}

// An ERP service that accepts connections and never answers.
struct SilentService {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor{ioc, {asio::ip::address_v4::loopback(), 0}};
  std::vector<asio::ip::tcp::socket> held;
  std::thread thread;
  SilentService() {
    accept();
    thread = std::thread([this] { ioc.run(); });
  }
  ~SilentService() {
    ioc.stop();
    thread.join();
  }
  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

// 5b: 300 /connect at once against a silent ERP service.
bool connectPileUp(AgentProcess& agent, const ProcFigures& base) {
  constexpr int kConnects = 300;
  SilentService erp;
  const std::string body = orv::json::dump(Value{{"erp", erp.base()}, {"token", "t"}, {"order_no", "PILE"}});
  std::atomic<int> busy{0}, other{0}, none{0};
  std::vector<double> answerMs(kConnects, -1);
  std::vector<std::thread> callers;
  const auto t0 = Clock::now();
  for (int i = 0; i < kConnects; ++i) {
    callers.emplace_back([&, i] {
      httplib::Client cli("127.0.0.1", agent.port());
      cli.set_connection_timeout(10, 0);
      cli.set_read_timeout(120, 0);
      auto res = cli.Post("/connect", body, "application/json");
      answerMs[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!res) {
        ++none;
      } else if (res->status == 503) {
        ++busy;
      } else {
        ++other;
      }
    });
  }
  // While they are held: the agent's threads and descriptors, and /status.
  ProcFigures peak;
  const auto watchEnd = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < watchEnd) {
    const ProcFigures f = procFigures(agent.process().pid());
    peak.threads = std::max(peak.threads, f.threads);
    peak.fds = std::max(peak.fds, f.fds);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<double> statusMs;
  int statusFailures = 0;
  for (int i = 0; i < 100; ++i) {
    const auto s0 = Clock::now();
    if (agent.request("GET", "/status").status != 200) ++statusFailures;
    statusMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
  }
  const int busyEarly = busy.load();
  std::printf("  connect pile-up: %d POST /connect, ERP never answers: %d answered 503 within 5 s; agent threads "
              "%d -> peak %d, fds %d -> peak %d; meanwhile 100 GET /status: %d failed, p99 %.2f ms\n",
              kConnects, busyEarly, base.threads, peak.threads, base.fds, peak.fds, statusFailures,
              percentile(statusMs, 99));
  // The ones let in wait out the ERP time limit, one after the other.
  for (auto& c : callers) c.join();
  std::vector<double> sorted = answerMs;
  std::sort(sorted.begin(), sorted.end());
  std::printf("  all answered after %.1f s: %d x 503, %d otherwise (502 from the ERP time limit), %d without reply\n",
              sorted.back() / 1000.0, busy.load(), other.load(), none.load());
  return none.load() == 0 && statusFailures == 0 && busyEarly >= kConnects - 5;
}

// 5c: slow senders at a descriptor limit of 1,024.
bool slowBodiesAtTheLimit(AgentProcess& agent) {
  constexpr int kSlow = 2000;
  const std::string pid = std::to_string(agent.process().pid());
  orv::platform::ProcessSpec spec;
  spec.program = "prlimit";
  spec.searchPath = true;
  spec.args = {"--pid", pid, "--nofile=1024:1024"};
  auto limiter = orv::platform::Process::start(spec);
  const auto limited = limiter ? limiter->wait() : orv::Result<orv::platform::ExitStatus>(limiter.error());
  if (!limited || !limited->success()) {
    std::fprintf(stderr, "prlimit failed\n");
    return false;
  }
  asio::io_context ioc;
  const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(agent.port()));
  std::vector<asio::ip::tcp::socket> slow;
  const std::string head = "POST /social/accounts HTTP/1.1\r\nHost: " + agent.hostport() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
  int connectFailures = 0;
  for (int i = 0; i < kSlow; ++i) {
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(ep, ec);
    if (!ec) asio::write(s, asio::buffer(head), ec);
    if (ec) {
      ++connectFailures;
      continue;
    }
    slow.push_back(std::move(s));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProcFigures held = procFigures(agent.process().pid());
  int served = 0;
  std::vector<double> lat;
  const std::string status = "GET /status HTTP/1.1\r\nHost: " + agent.hostport() + "\r\n\r\n";
  for (int i = 0; i < 100; ++i) {
    const auto t0 = Clock::now();
    if (rawStatus(agent.port(), status) == 200) ++served;
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  int stillOpen = 0;
  for (auto& s : slow) {
    s.non_blocking(true);
    char b;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&b, 1), ec);
    if (ec == asio::error::would_block) ++stillOpen;
  }
  std::printf("  slow bodies: %d connections sending a body slowly (%d failed to connect), descriptor limit 1024: "
              "agent holds %d fds; new clients served %d of 100 (p99 %.2f ms); slow senders still open %d\n",
              kSlow, connectFailures, held.fds, served, percentile(lat, 99), stillOpen);
  return served == 100;
}

// Phase 5.
bool attackPhases() {
  TempDir dir;
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}, {"ORV_AGENT_DATA", dir.str()}});
  if (!agent.waitReady()) {
    std::fprintf(stderr, "agent did not start:\n%s", agent.log().c_str());
    return false;
  }
  const ProcFigures base = settle(agent.process().pid(), procFigures(agent.process().pid()));
  std::printf("attacks: agent baseline %d threads, %d fds\n", base.threads, base.fds);
  bool ok = longPaths(agent);
  ok = connectPileUp(agent, base) && ok;
  ok = slowBodiesAtTheLimit(agent) && ok;
  return ok;
}

// Phase 6.
bool largeStore() {
  constexpr int kAccounts = 110000;
  TempDir dir;
  {
    std::ofstream out(fs::path(dir.str()) / "social-accounts.json", std::ios::binary);
    out << "{\n  \"version\": 1,\n  \"accounts\": [";
    const std::string note(260, 'n');
    for (int i = 0; i < kAccounts; ++i) {
      out << (i == 0 ? "\n" : ",\n") << "    {\"id\": \"acc_20260101_" << std::hex << std::setw(8) << std::setfill('0') << i
          << std::dec << "\", \"platform\": \"web\", \"displayName\": \"account " << i
          << "\", \"loginName\": \"user\", \"defaultUrl\": \"https://example.com/\", \"cloudOrderNo\": \"ORD-" << i
          << "\", \"serviceName\": \"svc\", \"timezone\": \"Asia/Shanghai\", \"languages\": null, \"agentPort\": 0, "
             "\"socksPort\": 0, \"owner\": \"\", \"note\": \""
          << note << "\", \"lastOpenedAt\": 0, \"createdAt\": 0, \"updatedAt\": 0}";
    }
    out << "\n  ]\n}";
  }
  const auto size = fs::file_size(fs::path(dir.str()) / "social-accounts.json");
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}, {"ORV_AGENT_DATA", dir.str()}});
  if (!agent.waitReady()) {
    std::fprintf(stderr, "agent did not start:\n%s", agent.log().c_str());
    return false;
  }
  std::printf("store: %d accounts, %.1f MB\n", kAccounts, static_cast<double>(size) / 1e6);
  const std::string id = "acc_20260101_0000d6d8";  // account 55,000
  struct Step {
    const char* name;
    std::string method, path, body;
    int status;
  };
  const std::vector<Step> steps = {
      {"egress of one account (first request)", "GET", "/social/accounts/" + id + "/egress", "", 503},
      {"egress of one account", "GET", "/social/accounts/" + id + "/egress", "", 503},
      {"egress of one account", "GET", "/social/accounts/" + id + "/egress", "", 503},
      {"status page of one account", "GET", "/social/status?id=" + id, "", 200},
      {"list of all accounts", "GET", "/social/accounts", "", 200},
      {"update of one account (writes the file)", "PUT", "/social/accounts/" + id,
       R"({"displayName":"renamed","cloudOrderNo":"ORD-X"})", 200},
      {"egress of one account after the update", "GET", "/social/accounts/" + id + "/egress", "", 503},
      {"egress of one account", "GET", "/social/accounts/" + id + "/egress", "", 503},
  };
  bool ok = true;
  for (const auto& st : steps) {
    const auto t0 = Clock::now();
    const auto r = agent.request(st.method, st.path, st.body);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("  %s: %d in %.0f ms (%zu bytes)\n", st.name, r.status, ms, r.body.size());
    ok = ok && r.status == st.status;
  }
  const ProcFigures f = procFigures(agent.process().pid());
  std::printf("  agent RSS %ld KiB\n", f.rssKb);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> phases(argv + 1, argv + argc);
  if (phases.erase("--library-client") > 0) clientKind = ClientKind::library;
  for (const auto& p : phases) {
    if (p != "load" && p != "environments" && p != "kills" && p != "attacks" && p != "store") {
      std::fprintf(stderr,
                   "usage: orv-agent-load [--library-client] [load] [environments] [kills] [attacks] [store]\n");
      return 2;
    }
  }
  auto want = [&](const char* p) { return phases.empty() || phases.count(p) > 0; };
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(30));
    std::fprintf(stderr, "agent_load: watchdog: took longer than 30 minutes\n");
    std::_Exit(2);
  }).detach();
  orv::platform::raiseOpenFileLimit();
  bool ok = true;
  try {
    if (want("load")) ok = loadPhases() && ok;
    if (want("environments")) ok = environmentCycles() && ok;
    if (want("kills")) ok = killsDuringWrites() && ok;
    if (want("attacks")) ok = attackPhases() && ok;
    if (want("store")) ok = largeStore() && ok;
  } catch (const std::exception& e) {
    // Caught so that the phases' owners stop what they started.
    std::fprintf(stderr, "agent_load: %s\n", e.what());
    return 1;
  }
  return ok ? 0 : 1;
}
