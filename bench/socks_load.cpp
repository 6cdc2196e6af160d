// SOCKS5 load tool for the relay benchmark. Every connection stays on
// loopback: the targets are served by this tool itself on 127.0.0.1.
//
//   orv-bench-socks throughput --proxy ADDR|direct --conns N --seconds S [--pid P]
//   orv-bench-socks rate       --proxy ADDR|direct --workers N --seconds S
//   orv-bench-socks idle       --proxy ADDR --conns N --pid P
//
// throughput: N connections each send bulk data through the relay to a
//   discarding target; prints MB/s and, with --pid, the relay's CPU seconds
//   per GiB (user+system time of P and its descendants).
// rate: N workers each repeat handshake + CONNECT + close; prints
//   connections per second and the p99 latency of one such cycle.
// idle: opens N relayed connections that carry nothing and prints the
//   growth of P's resident memory (with descendants) per connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without
// including it.
#include <utility>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Discards everything each connection sends until it closes.
class Target {
 public:
  Target() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(4096);
    accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Target() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
    void read() {
      auto self = shared_from_this();
      sock.async_read_some(asio::buffer(buf), [self](boost::system::error_code ec, size_t) {
        if (!ec) self->read();
      });
    }
    tcp::socket sock;
    char buf[256 * 1024];
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Conn>(std::move(s))->read();
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

tcp::endpoint parseEndpoint(const std::string& addr) {
  const auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)), static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)))};
}

// Connects to the target, through the SOCKS5 relay unless it is "direct".
// The greeting and the request go one after the other, each after its
// answer, as common clients send them (some relays read one message per
// receive and would stall on both at once). Reads give up after 10 s.
bool openRelayed(tcp::socket& s, const std::string& proxy, uint16_t targetPort) {
  boost::system::error_code ec;
  const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), targetPort);
  s.connect(proxy == "direct" ? target : parseEndpoint(proxy), ec);
  if (ec) return false;
  s.set_option(tcp::no_delay(true), ec);
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (proxy == "direct") return true;
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char sel[2];
  asio::write(s, asio::buffer(greeting), ec);
  if (!ec) asio::read(s, asio::buffer(sel), ec);
  if (ec || sel[0] != 5 || sel[1] != 0) return false;
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(targetPort >> 8),
                               static_cast<unsigned char>(targetPort & 0xFF)};
  unsigned char rep[10];
  asio::write(s, asio::buffer(req), ec);
  if (!ec) asio::read(s, asio::buffer(rep), ec);
  return !ec && rep[0] == 5 && rep[1] == 0 && rep[3] == 1;
}

// Processes of the tree rooted at pid (pid included).
std::vector<int> processTree(int pid) {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream st(entry.path() / "stat");
    std::string line;
    if (!std::getline(st, line)) continue;
    const auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<int> out{pid};
  for (size_t i = 0; i < out.size(); ++i) {
    for (int c : children[out[i]]) out.push_back(c);
  }
  return out;
}

// Resident memory of the tree in KiB.
long treeRssKb(int pid) {
  long total = 0;
  for (int p : processTree(pid)) {
    std::ifstream st("/proc/" + std::to_string(p) + "/status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.rfind("VmRSS:", 0) == 0) total += std::atol(line.c_str() + 6);
    }
  }
  return total;
}

// CPU seconds (user + system) of the tree.
double treeCpuSeconds(int pid) {
  double total = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int p : processTree(pid)) {
    std::ifstream st("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    if (!std::getline(st, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    // After the name: state is field 3 of stat, utime 14, stime 15.
    if (f.size() > 12) total += (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  return total;
}

std::map<std::string, std::string> parseArgs(int argc, char** argv) {
  std::map<std::string, std::string> a;
  for (int i = 2; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  return a;
}

int throughput(const std::map<std::string, std::string>& a) {
  Target target;
  const std::string proxy = a.at("--proxy");
  const int conns = std::stoi(a.at("--conns"));
  const double seconds = std::stod(a.at("--seconds"));
  const int pid = a.count("--pid") ? std::stoi(a.at("--pid")) : 0;
  std::atomic<long long> total{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  const double cpu0 = pid ? treeCpuSeconds(pid) : 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < conns; ++i) {
    workers.emplace_back([&] {
      asio::io_context io;
      tcp::socket s(io);
      if (!openRelayed(s, proxy, target.port())) {
        ++failed;
        return;
      }
      std::vector<char> buf(128 * 1024, 'x');
      long long sent = 0;
      while (Clock::now() < end) {
        boost::system::error_code ec;
        const size_t n = asio::write(s, asio::buffer(buf), ec);
        sent += static_cast<long long>(n);
        if (ec) break;
      }
      total += sent;
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = pid ? treeCpuSeconds(pid) - cpu0 : 0;
  const double mb = static_cast<double>(total.load()) / 1e6;
  const double gib = static_cast<double>(total.load()) / (1024.0 * 1024 * 1024);
  std::printf("throughput_mbps=%.1f cpu_s_per_gib=%.3f failed=%d\n", mb / elapsed, gib > 0 ? cpu / gib : 0,
              failed.load());
  return 0;
}

int rate(const std::map<std::string, std::string>& a) {
  Target target;
  const std::string proxy = a.at("--proxy");
  const int nworkers = std::stoi(a.at("--workers"));
  const double seconds = std::stod(a.at("--seconds"));
  std::vector<std::vector<double>> lat(static_cast<size_t>(nworkers));
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < nworkers; ++i) {
    workers.emplace_back([&, i] {
      asio::io_context io;
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        tcp::socket s(io);
        if (!openRelayed(s, proxy, target.port())) {
          ++failed;
          continue;
        }
        // Close with a reset so neither side keeps TIME_WAIT ports busy.
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
        lat[static_cast<size_t>(i)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  std::printf("conn_per_s=%.0f p99_ms=%.2f failed=%d\n", static_cast<double>(all.size()) / elapsed, p99,
              failed.load());
  return 0;
}

int idle(const std::map<std::string, std::string>& a) {
  Target target;
  const std::string proxy = a.at("--proxy");
  const int conns = std::stoi(a.at("--conns"));
  const int pid = std::stoi(a.at("--pid"));
  asio::io_context io;
  std::vector<tcp::socket> held;
  held.reserve(static_cast<size_t>(conns));
  // Warm up: one connection, so lazily made structures are not counted.
  {
    tcp::socket s(io);
    openRelayed(s, proxy, target.port());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = treeRssKb(pid);
  int failed = 0;
  for (int i = 0; i < conns; ++i) {
    tcp::socket s(io);
    if (openRelayed(s, proxy, target.port())) {
      held.push_back(std::move(s));
    } else {
      ++failed;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = treeRssKb(pid);
  std::printf("idle_kb_per_conn=%.2f rss_before_kb=%ld rss_after_kb=%ld held=%zu failed=%d\n",
              held.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(held.size()), before,
              after, held.size(), failed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s throughput|rate|idle --proxy ADDR ...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto args = parseArgs(argc, argv);
  try {
    if (mode == "throughput") return throughput(args);
    if (mode == "rate") return rate(args);
    if (mode == "idle") return idle(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
