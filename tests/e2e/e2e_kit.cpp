/*
 * Sets up the programs of an end-to-end run, drives the browser over a loopback socket and finds
 * out which process sent a request. BundleFixture::startStage picks the remote-control port first,
 * because prepareBundle writes it into the profile, and then starts the demo services, exits
 * before the ERP service that takes their addresses as arguments. PageServer traces a request
 * through /proc while its connection is still open. Marionette runs one asynchronous operation at
 * a time on its own io_context, each up to a deadline.
 */
#include "e2e_kit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "launcher/launcher.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"

namespace orv::e2e {

fs::path buildDir() { return fs::path(ORV_TEST_BIN_DIR).parent_path(); }
fs::path sourceDir() { return fs::path(ORV_SOURCE_DIR); }


// An empty result means success. The log lies beside the output folder, not in it: for
// /tmp/x/bundle it is /tmp/x/bundle.log.
std::string assembleBundle(const fs::path& out) {
  const fs::path log = platform::utf8Path(out) + ".log";
  auto p = testkit::startLogged("/bin/bash",
                                {platform::utf8Path(sourceDir() / "scripts" / "bundle.sh"), platform::utf8Path(buildDir()), platform::utf8Path(out)},
                                std::nullopt, platform::utf8Path(log), kGrace);
  if (!p) return "bundle.sh did not start: " + p.error().message();
  auto st = p.value()->waitFor(60s);
  if (!st || !st->success()) return "bundle.sh failed:\n" + testkit::readAll(log);
  return {};
}

// The program itself must be a real copy: the kernel reports a process's program with links
// resolved, so a linked one would show up under the system's path. Expects a folder without
// entries of the same names, since neither the copy nor the links replace an existing file.
fs::path makePrivateFirefox(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // If the system folder cannot be opened the loop does not run, and the check at the end returns
  // the empty path.
  for (const auto& e : fs::directory_iterator(kSystemFirefoxDir, ec)) {
    const auto name = e.path().filename();
    if (name == "firefox-esr") {
      fs::copy_file(e.path(), dir / name, ec);
    } else {
      fs::create_symlink(e.path(), dir / name, ec);
    }
    if (ec) return {};
  }
  return fs::exists(dir / "firefox-esr") ? dir / "firefox-esr" : fs::path();
}

// MOZ_MARIONETTE turns the remote control on; its port comes from the preferences that startStage
// writes.
std::vector<std::string> firefoxEnvironment() {
  return {"MOZ_DISABLE_CONTENT_SANDBOX=1", "MOZ_DISABLE_GMP_SANDBOX=1", "MOZ_DISABLE_RDD_SANDBOX=1",
          "MOZ_DISABLE_SOCKET_PROCESS_SANDBOX=1", "MOZ_CRASHREPORTER_DISABLE=1", "MOZ_ENABLE_WAYLAND=0",
          "MOZ_MARIONETTE=1"};
}

namespace {

// "0100007F:1F90" -> port 8080 on 127.0.0.1 (the address must be loopback).
int loopbackPortOf(const std::string& field) {
  // Eight address digits, a colon and four port digits make 13. The address is printed as one
  // machine word, so on a little-endian machine 127 comes last, while the port reads in normal
  // order. The -1 equals no real port.
  if (field.size() != 13 || field.compare(0, 8, "0100007F") != 0) return -1;
  return std::stoi(field.substr(9), nullptr, 16);
}

// The inode of the socket 127.0.0.1:local -> 127.0.0.1:remote, or empty.
std::string socketInode(int localPort, int remotePort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    // The two queue sizes are joined by a colon and so are the timer's two values, so each pair
    // reads as one word and the inode is the tenth.
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    // Both ends of a loopback connection are in this table with their ports swapped. Asking for
    // the client's port as the local one picks the client's end, not the server's.
    if (loopbackPortOf(local) == localPort && loopbackPortOf(remote) == remotePort) return inode;
  }
  return {};
}

}  // namespace

// Goes from the port pair to the socket's inode, then looks for the process with an open
// descriptor linked to it, such as "socket:[12345]". If several processes share the socket, the
// first one found is returned.
SocketOwner loopbackPeerOwner(int peerPort, int serverPort) {
  const std::string inode = socketInode(peerPort, serverPort);
  // The kernel shows inode 0 for a socket that no process holds any more, as in TIME_WAIT.
  if (inode.empty() || inode == "0") return {};
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = platform::utf8Path(proc.path().filename());
    // Only names made of digits are processes, which also lets the name be turned into a pid
    // below.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end during the search, or its descriptors may be closed to this user. With an
    // error code its folder then simply yields nothing and the search goes on.
    std::error_code ec2;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec2)) {
      std::error_code ec3;
      if (platform::utf8Path(fs::read_symlink(fd.path(), ec3)) == target) {
        return {std::stoi(name), platform::utf8Path(fs::read_symlink(proc.path() / "exe", ec3))};
      }
    }
  }
  return {};
}

std::vector<platform::ProcessInfo> processesUnder(const fs::path& dir) {
  std::error_code ec;
  // The closing slash keeps /tmp/a from matching programs in /tmp/ab.
  const std::string root = platform::utf8Path(fs::weakly_canonical(dir, ec)) + "/";
  std::vector<platform::ProcessInfo> out;
  for (auto& p : platform::listProcesses()) {
    if (p.exePath.rfind(root, 0) == 0) out.push_back(std::move(p));
  }
  return out;
}

// In BundleFixture this guard is declared after the temporary folder and before the demo services,
// so it runs once their own guards are gone and before the folder's object is destroyed.
LeftoverGuard::~LeftoverGuard() {
  for (const auto& p : processesUnder(dir)) (void)platform::killProcessId(p.pid);
}

// The handler looks up the peer before it answers, while the client still holds its end of the
// connection.
PageServer::PageServer(int port, Responder respond) : respond_(std::move(respond)) {
  srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Hit hit{req.path, req.get_header_value("Host"), loopbackPeerOwner(req.remote_port, port_)};
    {
      // Requests are handled on the server's worker threads. The lock ends before the responder
      // runs, so a responder may call hits() itself. As the hit is stored before the reply goes
      // out, a client that has its answer is already recorded.
      std::lock_guard lock(mu_);
      hits_.push_back(hit);
    }
    if (respond_) {
      respond_(req, hit, res);
    } else {
      res.set_content("<!doctype html><title>e2e " + req.path + "</title><p id=\"served\">served " + req.path,
                      "text/html");
    }
  });
  // Binding happens here and not in the thread, so the port is known when the constructor returns.
  // If it fails, port_ stays 0 or becomes -1, ok() is false and no thread starts.
  if (port == 0) {
    port_ = srv_.bind_to_any_port("127.0.0.1");
  } else if (srv_.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ > 0) thread_ = std::thread([this] { srv_.listen_after_bind(); });
}

PageServer::~PageServer() {
  srv_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<PageServer::Hit> PageServer::hits() const {
  // Returns a copy, so the caller can walk through it while new requests are added.
  std::lock_guard lock(mu_);
  return hits_;
}

std::vector<PageServer::Hit> PageServer::hitsFor(const std::string& path) const {
  std::vector<Hit> out;
  // hits() gives a temporary copy, so moving entries out of it leaves the recorded ones intact.
  for (auto& h : hits()) {
    if (h.path == path) out.push_back(std::move(h));
  }
  return out;
}

UdpSink::UdpSink() : sock_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = sock_.local_endpoint().port();
  // The buffer, the sender's address and the function live on this thread's stack. That holds
  // because run() returns only when no receive is pending, and each datagram starts the next
  // receive.
  thread_ = std::thread([this] {
    std::array<char, 2048> buf{};
    asio::ip::udp::endpoint from;
    std::function<void()> next = [&] {
      sock_.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, size_t) {
        if (ec) return;
        ++count_;
        next();
      });
    };
    next();
    io_.run();
  });
}

UdpSink::~UdpSink() {
  // The close is posted so that only the thread running io_ touches the socket. It aborts the
  // pending receive, whose handler then starts no other, so run() ends and the join returns.
  asio::post(io_, [this] { sock_.close(); });
  thread_.join();
}

int UdpSink::received() const { return count_.load(); }

Marionette::Marionette() : sock_(io_) {}
Marionette::~Marionette() {
  boost::system::error_code ec;
  sock_.close(ec);
}

// Runs handlers until `done` is set or the deadline passes. The restart is needed because a
// context that ran out of work stays stopped.
bool Marionette::runUntil(std::chrono::steady_clock::time_point deadline, const bool& done) {
  io_.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_until(deadline);
  }
  // The pending handler refers to the caller's local variables, so it must have run before this
  // returns. Cancelling makes it run with an error, and it sets `done` too: after a timeout the
  // result can be true, and callers have to check their error code as well.
  if (!done) {
    boost::system::error_code ec;
    sock_.cancel(ec);
    io_.restart();
    io_.run();
  }
  return done;
}

bool Marionette::connect(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    // Each attempt starts from a closed socket, which async_connect opens again.
    sock_.close(ec);
    bool done = false;
    sock_.async_connect(at, [&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
    // One attempt gets two seconds at most, so a hanging one does not use up the whole limit. Once
    // connected, a missing or wrong greeting ends the call without another try.
    if (runUntil(std::min(deadline, std::chrono::steady_clock::now() + 2s), done) && !ec) {
      json hello;
      return readMessage(hello, deadline) && hello.contains("marionetteProtocol");
    }
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

// Messages are "LENGTH:JSON", LENGTH in bytes.
bool Marionette::readMessage(json& out, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto colon = buf_.find(':');
    if (colon != std::string::npos) {
      // For "5:[1,2]" the colon is at 1 and the length is 5, so the message is complete at 7
      // bytes. Anything beyond stays in buf_ for the next call.
      const size_t len = std::stoul(buf_.substr(0, colon));
      if (buf_.size() >= colon + 1 + len) {
        out = json::parse(buf_.substr(colon + 1, len), nullptr, false);
        // The bytes are dropped even if they were not valid JSON, so the next call starts at the
        // next length.
        buf_.erase(0, colon + 1 + len);
        return !out.is_discarded();
      }
    }
    std::array<char, 65536> chunk{};
    bool done = false;
    boost::system::error_code ec;
    size_t n = 0;
    sock_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code e, size_t got) {
      ec = e;
      n = got;
      done = true;
    });
    if (!runUntil(deadline, done) || ec) return false;
    buf_.append(chunk.data(), n);
  }
}

// A request is [0, id, name, params] and its reply [1, id, error, result]. One deadline covers
// both sending and waiting.
Marionette::Reply Marionette::command(const std::string& name, const json& params, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int id = nextId_++;
  const std::string body = json::array({0, id, name, params}).dump();
  const std::string msg = std::to_string(body.size()) + ":" + body;
  Reply r;
  bool done = false;
  boost::system::error_code ec;
  asio::async_write(sock_, asio::buffer(msg), [&](boost::system::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!runUntil(deadline, done) || ec) {
    r.error = "send failed";
    return r;
  }
  json reply;
  while (readMessage(reply, deadline)) {
    // A reply to an earlier command that timed out may still arrive; its id differs, so it is
    // passed over.
    if (!reply.is_array() || reply.size() != 4 || reply[0] != 1 || reply[1] != id) continue;
    if (!reply[2].is_null()) {
      r.error = reply[2].value("error", "") + ": " + reply[2].value("message", "");
      return r;
    }
    r.ok = true;
    r.value = reply[3].is_object() && reply[3].contains("value") ? reply[3]["value"] : reply[3];
    return r;
  }
  r.error = "no reply to " + name;
  return r;
}

// The browser gives up on a page or script after 30 seconds, well before command()'s 90, so its
// own error message comes back.
Marionette::Reply Marionette::newSession() {
  return command("WebDriver:NewSession",
                 {{"capabilities", {{"alwaysMatch", {{"timeouts", {{"pageLoad", 30000}, {"script", 30000}}}}}}}});
}

// Null means that no HTTP reply came. The status is not looked at, so an error reply's body is
// returned too, and a body that is not JSON gives a discarded value instead of an exception.
json postJson(const std::string& hostport, const std::string& path, const json& body, std::chrono::seconds limit) {
  httplib::Client c("http://" + hostport);
  c.set_connection_timeout(5s);
  c.set_read_timeout(limit);
  auto res = c.Post(path, body.dump(), "application/json");
  if (!res) return nullptr;
  return json::parse(res->body, nullptr, false);
}

json getJson(const std::string& hostport, const std::string& path, std::chrono::seconds limit) {
  httplib::Client c("http://" + hostport);
  c.set_connection_timeout(5s);
  c.set_read_timeout(limit);
  auto res = c.Get(path);
  if (!res) return nullptr;
  return json::parse(res->body, nullptr, false);
}

// The ASSERT macros need a function returning void, so the program's path goes out through
// `firefox`.
void prepareBundle(const fs::path& bundle, const fs::path& firefoxDir, const std::string& prefs, fs::path& firefox) {
  ASSERT_EQ(assembleBundle(bundle), "");
  for (const char* part : {"orv-launcher", "bin/orv-agent", "bin/hysteria", "profile/user.js",
                           "profile/orv-bookmarks.html", "hysteria.yaml"}) {
    EXPECT_TRUE(fs::exists(bundle / part)) << part;
  }
  EXPECT_EQ(fs::read_symlink(bundle / "browser" / "firefox"), fs::canonical(kSystemFirefoxDir / "firefox-esr"));
  // The session is every process of the bundle's browser program; a copy
  // of its own keeps other Firefox processes on this machine out of it.
  firefox = makePrivateFirefox(firefoxDir);
  ASSERT_FALSE(firefox.empty());
  // Removes the link, not the program it points to; a new link cannot be made while the name is
  // taken.
  fs::remove(bundle / "browser" / "firefox");
  fs::create_symlink(firefox, bundle / "browser" / "firefox");
  // Appended because, of several lines for one preference, Firefox keeps the last.
  std::ofstream js(bundle / "profile" / "user.js", std::ios::app);
  js << prefs;
  ASSERT_TRUE(js.flush());
}

namespace {

// One demo exit: a copy of `program` in dir/`name`/, listening on `host`
// (a free port), its log in dir/`name`.log.
void startExit(const fs::path& dir, const std::string& name, const std::string& program, const std::string& host,
               const std::string& auth, const std::vector<std::string>& exitEnv, platform::ProcessGuard& proc,
               std::string& exe, std::string& addr) {
  const fs::path copy = dir / name / program;
  fs::create_directories(copy.parent_path());
  fs::copy_file(testkit::testProgram(program), copy);
  // Resolved, so that it can be compared with the program path the system reports for a process.
  exe = platform::utf8Path(fs::canonical(copy));
  addr = host + ":" + std::to_string(testkit::freeLoopbackPort());
  std::vector<std::string> env = exitEnv;
  env.push_back("ORV_PROXY_PASS=" + auth);
  const fs::path log = dir / (name + ".log");
  auto started = testkit::startLogged(platform::utf8Path(copy), {"-listen", addr, "-user", "orvane-demo"},
                                      platform::withEnvironment(platform::environment(), env), platform::utf8Path(log),
                                      kGrace);
  ASSERT_TRUE(started.ok()) << started.error().message();
  // Handed over before the wait, so the process has its owner even if it never accepts a
  // connection.
  proc = std::move(started).value();
  ASSERT_TRUE(testkit::eventually([&] { return platform::tcpAccepts(addr, 300ms); }, 20s)) << testkit::readAll(log);
}

}  // namespace

void DemoServices::start(const fs::path& dir, const std::string& exitProgram, const std::string& token,
                         const std::string& auth, const std::vector<std::string>& exitEnv, bool secondExit) {
  // A failed ASSERT leaves only the function it is in; this wrapper ends the caller too.
  ASSERT_NO_FATAL_FAILURE(startExit(dir, "exit", exitProgram, "127.0.0.1", auth, exitEnv, exitProc, exitExe, exitAddr));
  std::vector<std::string> erpArgs = {"-listen", "127.0.0.1:0", "-exit", exitAddr};
  if (secondExit) {
    ASSERT_NO_FATAL_FAILURE(
        startExit(dir, "exit2", exitProgram, "127.0.0.2", auth, exitEnv, exit2Proc, exit2Exe, exit2Addr));
    // Only the path is set. The order stays on the first exit until moveToSecondExit writes the
    // file.
    choiceFile = dir / "demo-exit";
    erpArgs.insert(erpArgs.end(), {"-exit2", exit2Addr, "-exit-choice", platform::utf8Path(choiceFile)});
  }
  auto erpStarted = testkit::startLogged(
      testkit::testProgram("orv-demo-erp"), erpArgs,
      platform::withEnvironment(platform::environment(), {"ORV_DEMO_TOKEN=" + token, "ORV_DEMO_AUTH=" + auth}),
      platform::utf8Path(dir / "erp.log"), kGrace);
  ASSERT_TRUE(erpStarted.ok()) << erpStarted.error().message();
  erpProc = std::move(erpStarted).value();
  const std::regex listening(R"(listening on (127\.0\.0\.1:\d+))");
  ASSERT_TRUE(testkit::eventually([&] {
    const std::string log = testkit::readAll(dir / "erp.log");
    std::smatch m;
    if (!std::regex_search(log, m, listening)) return false;
    erpBase = "http://" + m[1].str();
    return true;
  }, 20s)) << testkit::readAll(dir / "erp.log");
}

void BundleFixture::SetUp() {
  // Skipping in SetUp also keeps the test's body from running.
  if (!fs::exists(kSystemFirefoxDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
}

void BundleFixture::startStage(const std::string& prefs, const std::string& exitProgram,
                               const std::vector<std::string>& exitEnv, bool secondExit) {
  marionettePort = testkit::freeLoopbackPort();
  // The caller's `prefs` come last, so they can override the two set here. With
  // remote.prefs.recommended off, Firefox does not apply its own set of automation preferences
  // over the profile's.
  ASSERT_NO_FATAL_FAILURE(prepareBundle(bundle, tmp.path / "firefox",
                                        "user_pref(\"marionette.port\", " + std::to_string(marionettePort) + ");\n"
                                        "user_pref(\"remote.prefs.recommended\", false);\n" + prefs,
                                        firefox));
  ASSERT_NO_FATAL_FAILURE(demo.start(tmp.path, exitProgram, token, auth, exitEnv, secondExit));
}

ScratchInterface::ScratchInterface(const fs::path& logDir) : log_(logDir / "ip.log") {
  // A bridge without ports: the one kind of interface that needs no kernel
  // module beyond what namespaces need, and it is up at once.
  name_ = "orvx" + testkit::randomHex(4);
  const std::string hex = testkit::randomHex(4);
  address_ = "10.213." + std::to_string(std::stoi(hex.substr(0, 2), nullptr, 16)) + "." +
             std::to_string(1 + std::stoi(hex.substr(2, 2), nullptr, 16) % 254);
  error_ = ip({"link", "add", name_, "type", "bridge"});
  if (!error_.empty()) return;
  // Set as soon as the interface exists, so the destructor removes it even when a later step
  // fails. Those steps run only while error_ is empty, which keeps the first failure's message.
  made_ = true;
  error_ = ip({"addr", "add", address_ + "/24", "dev", name_});
  if (error_.empty()) error_ = ip({"link", "set", name_, "up"});
  // Firefox gathers WebRTC candidates only when it can tell its default
  // local address, which it learns by pointing a UDP socket at a public
  // DNS server's address (connect() alone: nothing is sent). A route for
  // that one address into this interface is enough; everything else stays
  // unreachable, and nothing can leave the namespace through it anyway.
  if (error_.empty()) error_ = ip({"route", "add", "8.8.8.8/32", "dev", name_});
}

ScratchInterface::~ScratchInterface() {
  // Deleting the interface takes its address and route with it.
  if (made_) (void)ip({"link", "del", name_});
}

std::string ScratchInterface::ip(const std::vector<std::string>& args) {
  // The log is shared by all calls; its length before the start marks where this command's own
  // output begins.
  const auto before = testkit::readAll(log_).size();
  auto p = testkit::startLogged("/usr/sbin/ip", args, std::nullopt, platform::utf8Path(log_), kGrace);
  if (!p) return "cannot start /usr/sbin/ip: " + p.error().message();
  const auto status = p.value()->waitFor(20s);
  if (status && status->success()) return "";
  std::string out = "ip";
  for (const auto& a : args) out += " " + a;
  out += ": " + (status ? status->describe() : std::string("did not end")) + ": " + testkit::readAll(log_).substr(before);
  return out;
}

}  // namespace orv::e2e
