// Launcher update and copy benchmarks, run by hand:
//   build/bin/bench-launcher-update [--size-mib N]
// 1. A bundle file (200 MiB by default) served from a loopback server in a
//    separate process: the bundle updater's wall time against
//    `curl -o` + `sha256sum` in the same run, and the updater's peak memory
//    above its idle size (target: under 16 MiB).
// 2. copyTree of a profile-like tree (thousands of small files, a few large
//    ones) against `cp -r` (target: within 1.2x).
// 3. Kills: the first profile copy and the bundle update, each run as a child
//    and killed at random moments, then run once more to its end. Counted:
//    profiles left incomplete under their final name, download files left
//    after the next start (both targets: 0); and a bundle file that never
//    ends (endless zeros) against the size bound.
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "launcher/profile.hpp"
#include "launcher/update/bin_updater.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/filecopy.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orv;

namespace {

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// VmRSS / VmHWM of this process in KiB.
long statusKib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

double runShell(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return secondsSince(t0);
}

void writeRandomFile(const fs::path& p, size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  while (bytes > 0) {
    (void)platform::randomBytes(chunk.data(), chunk.size());
    const size_t n = std::min(bytes, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

std::string fileSha256(const fs::path& p) {
  platform::Sha256 h;
  std::ifstream in(p, std::ios::binary);
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  return h.hexDigest();
}

// --serve DIR: serves DIR on a free loopback port, written to DIR/port.
int serve(const std::string& dir) {
  httplib::Server srv;
  srv.set_mount_point("/", dir);
  // A bundle file without an end, as a broken or hostile server sends it.
  srv.Get("/zeros", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      static const std::string zeros(256 * 1024, '\0');
      return sink.write(zeros.data(), zeros.size());
    });
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  {
    std::ofstream out(dir + "/port.tmp");
    out << port;
  }
  fs::rename(dir + "/port.tmp", dir + "/port");
  srv.listen_after_bind();
  return 0;
}

// --update URL BINDIR: one bundle update; prints idle KiB, peak KiB, seconds.
int update(const std::string& url, const std::string& binDir) {
  launcher::binaryUpdater u;
  // No agent runs here, and ending agents by image name would reach the
  // agents of everything else on the machine.
  u.ops.stopRunning = nullptr;
  u.client = launcher::HttpClient{};
  u.manifestURL = url;
  u.maxFileSize = launcher::binMaxFileSize();
  u.logger = launcher::openLog(binDir + "/../bench.log");
  const long idle = statusKib("VmRSS:");
  const auto t0 = Clock::now();
  u.checkAndUpdate(binDir);
  const double secs = secondsSince(t0);
  std::printf("%ld %ld %.3f\n", idle, statusKib("VmHWM:"), secs);
  return 0;
}

void benchDownload(const fs::path& work, size_t mib) {
  const fs::path www = work / "www";
  const fs::path bin = work / "bin";
  fs::create_directories(www);
  fs::create_directories(bin);
  std::printf("== bundle download: %zu MiB over loopback\n", mib);
  writeRandomFile(www / "bundle.bin", mib << 20);
  const std::string sha = fileSha256(www / "bundle.bin");

  const std::string self = platform::executablePath();
  platform::ProcessSpec spec;
  spec.program = self;
  spec.args = {"--serve", www.string()};
  spec.out = platform::Stdio::null;
  auto server = platform::Process::start(spec);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    std::exit(1);
  }
  for (int i = 0; i < 500 && !fs::exists(www / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string port;
  std::ifstream(www / "port") >> port;
  const std::string base = "http://127.0.0.1:" + port;

  // Both sides fetch the same bytes; each is timed three times, best kept.
  double best = 1e9, bestPeer = 1e9;
  long idle = 0, peak = 0;
  for (int round = 0; round < 3; ++round) {
    const fs::path peerFile = work / "peer.bin";
    bestPeer = std::min(bestPeer, runShell("curl -s --noproxy '*' -o '" + peerFile.string() + "' " + base +
                                           "/bundle.bin && sha256sum '" + peerFile.string() + "' >/dev/null"));
    fs::remove(peerFile);

    std::error_code ec;
    fs::remove(bin / ".bin-version", ec);
    fs::remove(bin / "bundle.bin", ec);
    {
      std::ofstream m(www / "manifest.json");
      m << json::dump(json::Value{{"version", "1." + std::to_string(round + 1)},
                                  {"files", {{{"name", "bundle.bin"}, {"url", base + "/bundle.bin"}, {"sha256", sha}}}}});
    }
    platform::ProcessSpec up;
    up.program = self;
    up.args = {"--update", base + "/manifest.json", bin.string()};
    up.out = platform::Stdio::capture;
    auto child = platform::Process::start(up);
    if (!child) std::exit(1);
    auto out = child->readOutput();
    (void)child->wait();
    long i = 0, p = 0;
    double secs = 0;
    std::istringstream(out ? *out : "") >> i >> p >> secs;
    if (!fs::exists(bin / "bundle.bin") || fileSha256(bin / "bundle.bin") != sha) {
      std::fprintf(stderr, "updater did not install the bundle (see %s)\n", (work / "bench.log").c_str());
      std::exit(1);
    }
    if (secs < best) best = secs;
    idle = std::max(idle, i);
    peak = std::max(peak, p);
  }
  (void)server->kill();
  (void)server->wait();

  std::printf("curl -o + sha256sum: %.3f s\n", bestPeer);
  std::printf("bundle updater:      %.3f s  (ratio %.2fx)\n", best, best / bestPeer);
  std::printf("updater memory: idle %ld KiB, peak %ld KiB, above idle %.1f MiB (target < 16 MiB)\n", idle, peak,
              static_cast<double>(peak - idle) / 1024.0);
}

void benchCopyTree(const fs::path& work) {
  const fs::path src = work / "profile";
  // Profile-like: a cache of thousands of small entries, a few stores of
  // some size, a handful of large databases.
  size_t files = 0, bytes = 0;
  std::string small(16 * 1024, 'x');
  for (int d = 0; d < 64; ++d) {
    const fs::path folder = src / "cache2" / "entries" / std::to_string(d);
    fs::create_directories(folder);
    for (int f = 0; f < 60; ++f) {
      (void)platform::randomBytes(small.data(), 64);
      const size_t n = 512 + static_cast<size_t>((d * 60 + f) * 37 % (16 * 1024 - 512));
      std::ofstream(folder / (std::to_string(f) + ".entry"), std::ios::binary).write(small.data(), static_cast<std::streamsize>(n));
      ++files;
      bytes += n;
    }
  }
  for (int i = 0; i < 4; ++i) {
    writeRandomFile(src / ("places-" + std::to_string(i) + ".sqlite"), 48u << 20);
    ++files;
    bytes += 48u << 20;
  }
  std::printf("== copyTree: %zu files, %.1f MiB\n", files, static_cast<double>(bytes) / (1 << 20));

  double best = 1e9, bestPeer = 1e9;
  for (int round = 0; round < 5; ++round) {
    const fs::path a = work / "copy-a", b = work / "copy-b";
    fs::remove_all(a);
    fs::remove_all(b);
    bestPeer = std::min(bestPeer, runShell("cp -r '" + src.string() + "' '" + b.string() + "'"));
    const auto t0 = Clock::now();
    if (Error e = platform::copyTree(src.string(), a.string(), platform::TreeLinks::filesOnly)) {
      std::fprintf(stderr, "copyTree: %s\n", e.message().c_str());
      std::exit(1);
    }
    best = std::min(best, secondsSince(t0));
  }
  std::printf("cp -r:    %.3f s\n", bestPeer);
  std::printf("copyTree: %.3f s  (ratio %.2fx, target <= 1.2x)\n", best, best / bestPeer);
}

// --prepare TEMPLATE PROFILE: one profile preparation, updates switched off.
int prepare(const std::string& tmpl, const std::string& profile) {
  launcher::extensionUpdater u;
  u.latestURL = "http://127.0.0.1:9/latest";
  Error e = launcher::prepareProfile(tmpl, profile, nullptr, u);
  return e ? 1 : 0;
}

size_t countFiles(const fs::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

size_t downloadsIn(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".download-") != std::string::npos) ++n;
  }
  return n;
}

platform::Process startSelf(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  platform::ProcessSpec spec;
  spec.program = platform::executablePath();
  spec.args = args;
  spec.out = platform::Stdio::null;
  if (!env.empty()) spec.env = env;
  auto p = platform::Process::start(spec);
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().message().c_str());
    std::exit(1);
  }
  return std::move(*p);
}

void benchKills(const fs::path& work, size_t mib) {
  std::mt19937 rng(12345);
  const int kKills = 20;

  // The first profile copy: 400 files of 256 KiB.
  const fs::path tmpl = work / "kill-template", profile = work / "kill-data" / "profile";
  fs::create_directories(tmpl / "chrome");
  for (int i = 0; i < 400; ++i) writeRandomFile(tmpl / "chrome" / ("f" + std::to_string(i)), 256 * 1024);
  { std::ofstream(tmpl / "user.js") << "user_pref(\"network.proxy.type\", 1);\n"; }
  const size_t want = countFiles(tmpl);
  auto t0 = Clock::now();
  (void)startSelf({"--prepare", tmpl.string(), (work / "kill-timing").string()}).wait();
  const double copySecs = secondsSince(t0);
  int partial = 0, midCopy = 0;
  for (int k = 0; k < kKills; ++k) {
    fs::remove_all(profile.parent_path());
    auto child = startSelf({"--prepare", tmpl.string(), profile.string()});
    // Killed at a random moment of the copy itself, not of the start-up.
    while (!fs::exists(profile.string() + ".incomplete") && !fs::exists(profile) && !child.tryWait()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(
        std::uniform_real_distribution<double>(0.0, copySecs / 2)(rng)));
    (void)child.kill();
    (void)child.wait();
    if (fs::exists(profile.string() + ".incomplete")) ++midCopy;
    if (fs::exists(profile) && countFiles(profile) != want) ++partial;
  }
  (void)startSelf({"--prepare", tmpl.string(), profile.string()}).wait();
  const bool whole = countFiles(profile) == want && !fs::exists(profile.string() + ".incomplete");
  std::printf("== kills during the first profile copy (%zu files, %.3f s per copy)\n", want, copySecs);
  std::printf("%d kills, %d mid-copy: profiles left incomplete %d (target 0); next start complete: %s\n", kKills,
              midCopy, partial, whole ? "yes" : "NO");

  // The bundle update, killed mid-download and mid-replace.
  const fs::path www = work / "kill-www", bin = work / "kill-bin";
  fs::create_directories(www);
  fs::create_directories(bin);
  writeRandomFile(www / "bundle.bin", mib << 20);
  const std::string sha = fileSha256(www / "bundle.bin");
  auto server = startSelf({"--serve", www.string()});
  for (int i = 0; i < 500 && !fs::exists(www / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string port;
  std::ifstream(www / "port") >> port;
  const std::string base = "http://127.0.0.1:" + port;
  {
    std::ofstream m(www / "manifest.json");
    m << json::dump(json::Value{{"version", "2"},
                                {"files", {{{"name", "bundle.bin"}, {"url", base + "/bundle.bin"}, {"sha256", sha}}}}});
  }
  t0 = Clock::now();
  (void)startSelf({"--update", base + "/manifest.json", (work / "kill-timing-bin").string()}).wait();
  const double updateSecs = secondsSince(t0);
  size_t leftBefore = 0;
  int killsLeavingFiles = 0;
  for (int k = 0; k < kKills; ++k) {
    std::error_code ec;
    fs::remove(bin / ".bin-version", ec);
    auto child = startSelf({"--update", base + "/manifest.json", bin.string()});
    // Killed at a random moment of the download or the replacement.
    while (downloadsIn(bin) == 0 && !child.tryWait()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::duration<double>(
        std::uniform_real_distribution<double>(0.0, updateSecs / 2)(rng)));
    (void)child.kill();
    (void)child.wait();
    const size_t left = downloadsIn(bin);
    if (left > 0) ++killsLeavingFiles;
    leftBefore = std::max(leftBefore, left);
  }
  std::error_code ec;
  fs::remove(bin / ".bin-version", ec);
  (void)startSelf({"--update", base + "/manifest.json", bin.string()}).wait();
  const size_t leftAfter = downloadsIn(bin);
  const bool installed = fs::exists(bin / "bundle.bin") && fileSha256(bin / "bundle.bin") == sha;
  std::printf("== kills during the bundle update (%zu MiB, %.3f s per update)\n", mib, updateSecs);
  std::printf("%d kills, %d left download files (at most %zu, until the next start); after the next start %zu "
              "(target 0); installed: %s\n",
              kKills, killsLeavingFiles, leftBefore, leftAfter, installed ? "yes" : "NO");

  // A bundle file that never ends, under a 64 MiB bound.
  {
    std::ofstream m(www / "manifest.json");
    m << json::dump(json::Value{{"version", "3"},
                                {"files", {{{"name", "zeros.bin"}, {"url", base + "/zeros"}, {"sha256", sha}}}}});
  }
  std::vector<std::string> env = platform::environment();
  env.push_back("ORV_BIN_MAX_FILE_BYTES=" + std::to_string(64u << 20));
  t0 = Clock::now();
  (void)startSelf({"--update", base + "/manifest.json", bin.string()}, env).wait();
  std::printf("== endless bundle file: stopped after %.3f s at the 64 MiB bound, files left %zu (target 0)\n",
              secondsSince(t0), downloadsIn(bin));
  (void)server.kill();
  (void)server.wait();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--prepare") return prepare(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--update") return update(argv[2], argv[3]);
  size_t mib = 200;
  if (argc == 3 && std::string(argv[1]) == "--size-mib") mib = static_cast<size_t>(std::atoi(argv[2]));

  const fs::path work = fs::temp_directory_path() / ("orv-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  benchDownload(work, mib);
  benchCopyTree(work);
  benchKills(work, mib);
  fs::remove_all(work);
  return 0;
}
