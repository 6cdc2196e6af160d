#pragma once
// What the end-to-end suites share: the program folder assembled by the
// bundle script with a private copy of the system's Firefox, a web server
// that names the process at the other end of every connection it serves,
// a Marionette client to drive the real browser, and a guard that ends
// whatever a run started from the test's own folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <utility>  // before Boost 1.74's awaitable.hpp, which uses std::exchange without it
#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "testkit.hpp"

namespace orv::e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::withEnvironment;

inline const fs::path kSystemFirefoxDir = "/usr/lib/firefox-esr";

// The build folder the tests were built in (the programs are in its bin/).
fs::path buildDir();
// The source tree (for scripts/ and bundle/).
fs::path sourceDir();

// Runs scripts/bundle.sh on the build folder into `out`; its output on failure.
std::string assembleBundle(const fs::path& out);

// A private installation of the system's Firefox in `dir`: links to its
// files and a copy of its program, so no other Firefox on this machine has
// the same program path. The program's path, or empty on failure.
fs::path makePrivateFirefox(const fs::path& dir);

// The environment Firefox needs under a private X server as root in a
// namespace with only loopback (its sandboxes cannot start there).
std::vector<std::string> firefoxEnvironment();

// The process at the other end of a loopback TCP connection: the one that
// holds the socket bound to 127.0.0.1:`peerPort` and connected to
// 127.0.0.1:`serverPort`. pid 0 when none was found.
struct SocketOwner {
  int pid = 0;
  std::string exe;
};
SocketOwner loopbackPeerOwner(int peerPort, int serverPort);

// Processes whose program file lies inside `dir` (links resolved).
std::vector<platform::ProcessInfo> processesUnder(const fs::path& dir);

// Ends by force every process whose program lies inside `dir`: the owner of
// what a launcher or an agent started from a test's folder and left behind.
struct LeftoverGuard {
  fs::path dir;
  ~LeftoverGuard();
};

// A web server on 127.0.0.1 that records every request with the process
// that sent it. Every GET is answered by `respond` (default: a small page
// titled "e2e PATH").
class PageServer {
 public:
  struct Hit {
    std::string path;
    std::string host;
    SocketOwner peer;
  };
  using Responder = std::function<void(const httplib::Request&, const Hit&, httplib::Response&)>;

  explicit PageServer(int port = 0, Responder respond = {});
  ~PageServer();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::vector<Hit> hits() const;
  // Requests for `path` so far.
  std::vector<Hit> hitsFor(const std::string& path) const;

 private:
  httplib::Server srv_;
  Responder respond_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Hit> hits_;
  std::thread thread_;
};

// Counts the datagrams that reach a UDP port on 127.0.0.1 (a STUN server
// that a leaking browser would ask for its address).
class UdpSink {
 public:
  UdpSink();
  ~UdpSink();
  int port() const { return port_; }
  int received() const;

 private:
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::thread thread_;
};

// The browser's remote control protocol (Marionette), enough to open a
// session, load pages, run scripts and quit.
class Marionette {
 public:
  struct Reply {
    bool ok = false;
    json value;         // the result (its "value" member when there is one)
    std::string error;  // error name and message when not ok
  };

  Marionette();
  ~Marionette();
  // Connects to 127.0.0.1:`port`, retrying until `limit`, and reads the greeting.
  bool connect(int port, std::chrono::milliseconds limit);
  Reply command(const std::string& name, const json& params, std::chrono::milliseconds limit = 90s);
  Reply newSession();
  Reply navigate(const std::string& url) { return command("WebDriver:Navigate", {{"url", url}}); }
  Reply script(const std::string& body, const json& args = json::array()) {
    return command("WebDriver:ExecuteScript", {{"script", body}, {"args", args}});
  }
  Reply asyncScript(const std::string& body, const json& args = json::array()) {
    return command("WebDriver:ExecuteAsyncScript", {{"script", body}, {"args", args}});
  }
  // Asks the browser to quit, as the user closing its last window would.
  Reply quit() { return command("Marionette:Quit", {{"flags", json::array({"eAttemptQuit"})}}, 30s); }

 private:
  bool readMessage(json& out, std::chrono::steady_clock::time_point deadline);
  bool runUntil(std::chrono::steady_clock::time_point deadline, const bool& done);

  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  std::string buf_;
  int nextId_ = 1;
};

// A POST to the agent's API with a JSON body; the reply's body parsed (null
// on failure).
json postJson(const std::string& hostport, const std::string& path, const json& body = json::object(),
              std::chrono::seconds limit = 45s);
json getJson(const std::string& hostport, const std::string& path, std::chrono::seconds limit = 45s);

// How long the programs the suites start (testkit::startLogged) get to end
// politely: a browser's own end takes its time.
inline constexpr std::chrono::milliseconds kGrace = 3s;

// The program folder in `bundle` with a private Firefox in `firefoxDir` as
// its browser, and `prefs` (user_pref lines) after the template's own.
// Returns the private Firefox's program; fails the test on error (use with
// ASSERT_NO_FATAL_FAILURE).
void prepareBundle(const fs::path& bundle, const fs::path& firefoxDir, const std::string& prefs, fs::path& firefox);

// A network interface of this network namespace's own holding a private
// address, for checks that need an address other than loopback to exist
// (a bridge without ports: it leads nowhere). Removed again, with its
// route, when the object goes. ok() is false, with the reason in error(), when the test
// may not change the namespace's interfaces.
class ScratchInterface {
 public:
  explicit ScratchInterface(const fs::path& logDir);
  ~ScratchInterface();
  ScratchInterface(const ScratchInterface&) = delete;
  ScratchInterface& operator=(const ScratchInterface&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  // Runs `ip` with `args`; its output when it failed, else empty.
  std::string ip(const std::vector<std::string>& args);

  fs::path log_;
  std::string name_, address_, error_;
  bool made_ = false;
};

// The demo's services as the run command starts them: an exit (a copy of
// the test program `exitProgram`, so that requests can be told apart by
// the program file that sent them) and the stand-in ERP service that hands
// out its address. With `secondExit`, also the order's second exit (another
// copy, on 127.0.0.2) and the choice file through which the ERP service
// moves the order to it. Logs go to dir/exit.log, dir/exit2.log and
// dir/erp.log. Fails the test on error (use with ASSERT_NO_FATAL_FAILURE).
struct DemoServices {
  platform::ProcessGuard exitProc, exit2Proc, erpProc;
  std::string exitExe;    // the exit's program file (links resolved)
  std::string exitAddr;   // where the exit listens
  std::string exit2Exe;   // the second exit's, when started
  std::string exit2Addr;
  fs::path choiceFile;    // "second" in it: the order is on the second exit
  std::string erpBase;    // the ERP service's base address
  void start(const fs::path& dir, const std::string& exitProgram, const std::string& token, const std::string& auth,
             const std::vector<std::string>& exitEnv = {}, bool secondExit = false);
  // The ERP service hands out the second exit from now on.
  void moveToSecondExit() const { testkit::writeAll(choiceFile, "second\n"); }
};

// What both suites start from: a temporary folder whose leftovers are ended
// with the test, the program folder with a private Firefox that listens for
// its remote control on a port of the test's own, and the demo services
// with fresh secrets.
class BundleFixture : public ::testing::Test {
 protected:
  // Skips the test when the system's Firefox is not installed.
  void SetUp() override;

  // The program folder with `prefs` after the remote-control preferences,
  // then the demo services with `exitProgram` as their exit (given
  // `exitEnv`). Fails the test on error (use with ASSERT_NO_FATAL_FAILURE).
  void startStage(const std::string& prefs, const std::string& exitProgram,
                  const std::vector<std::string>& exitEnv = {}, bool secondExit = false);

  testkit::TempDir tmp;
  LeftoverGuard leftovers{tmp.path};
  fs::path bundle = tmp.path / "bundle";
  fs::path firefox;
  DemoServices demo;
  const std::string token = testkit::randomHex(16);
  const std::string auth = testkit::randomHex(16);
  int marionettePort = 0;
};

}  // namespace orv::e2e
