#pragma once
// The agent's one tunnel: the tunnel program (Hysteria client) started with
// hysteria.yaml, the order it serves, and the locks that keep /connect,
// /disconnect, /status and the account environments from stepping on each
// other. Only this type takes its locks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/erp_client.hpp"
#include "agent/settings.hpp"
#include "common/error.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

namespace orv::agent {

enum class TunnelState {
  down,          // no tunnel program
  starting,      // started, its SOCKS5 listener not yet confirmed for a /connect
  checking,      // running on a private port while its exit is looked at; the browser's port stays closed
  up,            // serving the order of the last successful /connect
  staticConfig,  // serving the static configuration file
};

// Where a /connect stopped; each step has its own reply.
// `busy`: refused while other /connect requests hold or wait for the turn.
enum class ConnectStep { none, busy, request, parameters, configFile, program };

struct ConnectResult {
  Error err;                            // none: connected
  ConnectStep failedAt = ConnectStep::none;
  bool staticConfig = false;            // the static configuration file was used
  std::string server;                   // "host:port" of the order's server
  bool vetted = false;                  // the exit was looked at before the browser's port opened
};

// What the exit guard decides about a new tunnel it has looked at through
// the private port, before the browser's port carries anything.
enum class ExitGate {
  serve,     // the exit may carry the browser's traffic: start on the browser's port
  hold,      // it may not (yet): nothing serves the browser's port
  checking,  // no verdict yet: the program stays on the private port for more looks
};

// How the watched tunnel program last ended on its own.
struct TunnelEnd {
  std::string time;   // RFC 3339, UTC: "2026-07-17T02:04:05Z"
  std::string cause;  // "exit code 1", "signal 9"
};

// What the watch does about a tunnel program that ended on its own.
enum class RestartState {
  idle,        // nothing to do: running, stopped on purpose or never started
  restarting,  // waiting out the back-off or starting the program again
  gaveUp,      // too many failed starts; the next /connect tries again
};

struct TunnelStatus {
  std::string active;  // order of the last successful /connect, "static", or empty
  bool running = false;
  std::optional<TunnelEnd> lastExit;  // none until a program ends on its own
  RestartState restart = RestartState::idle;
  int restarts = 0;  // watched restarts that succeeded since the last deliberate start
  std::string server;  // "host:port" of the order's server, when a /connect named one
};

// Ends every process of this user named `imageName` (blank: the tunnel
// program's default name), with their descendants: stray tunnel programs of
// an earlier agent that would hold the SOCKS5 port.
Error endStrayTunnelPrograms(const std::string& imageName);

class Tunnel {
 public:
  // Replaceable operations, each made with its default.
  struct Ops {
    // A process command not yet started.
    std::function<platform::ProcessSpec(const std::string& program, const std::vector<std::string>& args)>
        commandFactory = platform::commandFor;
    // One look for the SOCKS5 listener of a started tunnel program.
    platform::AcceptProbe acceptProbe = platform::tcpAccepts;
    // Ends stray tunnel programs by image name before a start (never in a
    // child instance, which would end its siblings' tunnels).
    std::function<Error(const std::string& imageName)> hysteriaCleanupFunc = endStrayTunnelPrograms;
    std::function<Result<HysteriaParams>(const ConnectReq& req)> fetchHysteriaFunc =
        [](const ConnectReq& req) { return fetchHysteria(req); };
    // How long a started tunnel program has to open its SOCKS5 listener,
    // and the pause between two looks.
    std::chrono::milliseconds startupTimeout{5000};
    std::chrono::milliseconds startupPollPeriod{200};
    // /connect requests run one at a time. Behind the running one at most
    // `maxConnectWaiters` wait, each at most `connectWaitLimit` (one whole
    // connect: the ERP limit plus the listener wait); the others are refused
    // at once, so a caller that repeats /connect against an ERP service that
    // never answers cannot pile up blocked requests.
    size_t maxConnectWaiters = 4;
    std::chrono::milliseconds connectWaitLimit{40000};
    // A program that ends without being stopped is started again with the
    // same configuration file after a pause that starts at
    // `restartDelayFirst` and doubles up to `restartDelayMax`. The pauses
    // start again from the first once a program has run for
    // `failureWindow`. After `maxFailedStarts` failed starts within
    // `failureWindow` the watch gives up until the next deliberate start.
    std::chrono::milliseconds restartDelayFirst{1000};
    std::chrono::milliseconds restartDelayMax{30000};
    int maxFailedStarts = 5;
    std::chrono::milliseconds failureWindow{5 * 60 * 1000};
    // A program that ends within this time of opening its listener counts as
    // a failed start too: one that comes up and dies at once would otherwise
    // be started again for ever.
    std::chrono::milliseconds failedStartWithin{60 * 1000};
    // Looks at the exit of a new tunnel through `checkSocks` (a private
    // port the program serves before the browser's), for `order` served by
    // `server`. Empty: no look, the browser's port opens at once.
    std::function<ExitGate(const std::string& order, const std::string& server, const std::string& checkSocks)>
        vetExit;
    // Runs on the watch's thread after a watched restart has opened the
    // SOCKS5 listener again (no lock held); empty does nothing.
    std::function<void()> afterRestart;
  };

  // `settings` are the agent's, fixed at start-up; they outlive the tunnel.
  explicit Tunnel(const Settings& settings) : settings_(settings) {}
  // Stops the program (deliberately) and ends the watch.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  Ops ops;

  // POST /connect with `body`, from `peer`: the order's parameters from the
  // ERP service, hysteria.yaml, a fresh tunnel program (or the static
  // configuration file when one is set). One /connect at a time.
  ConnectResult connect(const std::string& peer, std::string_view body);
  // POST /disconnect: stops the tunnel program and forgets the order.
  void disconnect();
  TunnelStatus status() const;
  bool running() const;
  TunnelState state() const;
  // The SOCKS5 port of the tunnel when it is up and serves `orderNo`.
  std::optional<int> socksPortFor(const std::string& orderNo) const;

  // (Re)starts the tunnel program with `confPath` and waits until the SOCKS5
  // address accepts connections. Once it has, the program is watched: an
  // end that no stop() asked for is logged, reported by status() and
  // followed by restarts with `confPath`. A deliberate start, so it clears
  // an earlier give-up.
  Error restart(const std::string& confPath);
  // The same, only while `order` is still the one connected; the check of
  // the order and the start are one step for stop(), so a /disconnect at any
  // moment of it leaves nothing running.
  Error restartFor(const std::string& order, const std::string& confPath);
  // Runs `fn` in the turn of the start gate, the one a /connect holds
  // through its start: every deliberate start of the program takes it, so
  // starts never overlap. An error when the turn did not come in time.
  Error inStartTurn(const std::function<Error()>& fn);
  // The SOCKS5 address the program serves while its exit is being checked.
  std::string checkSocksAddr() const;
  // Stops the tunnel program if one runs, and any restart the watch has
  // planned or under way; never fails. Safe from several threads at once
  // (the watch's own included): each process is ended by exactly one
  // caller, and no program is started for the watch after it returns.
  void stop();
  // The running tunnel program, or none.
  std::shared_ptr<platform::Process> process() const;

 private:
  ConnectResult connectStatic();
  bool enterGate(const std::string& who);
  // Stops what runs and opens a new sequence of starts in the same step;
  // false when `order` is given and no longer the connected one.
  bool beginStarts(const std::string* order, uint64_t& seq);
  // Starts the program with `confPath` and waits for `socksAddr`; fails when
  // a stop() has come since `seq` was taken (and ends what it started).
  // `checking`: the program serves the private port of an exit check.
  Error startProgram(const std::string& confPath, const std::string& socksAddr, uint64_t seq, bool checking);
  void stopAndForget(bool forgetOrder);
  platform::ProcessSpec tunnelCommand(const std::string& confPath) const;
  void ensureWatch();
  void watchLoop();
  // The restarts after an own end; returns when one succeeded, the watch
  // gave up, or a deliberate stop cancelled them.
  void restartAfterEnd(uint64_t stops, bool endedEarly);
  // Counts a failed start; true when the watch gives up (under no lock).
  bool failedStart(uint64_t stops);
  enum class WatchedStart { started, failed, cancelled };
  WatchedStart startWatched(uint64_t stops, std::string& failure);
  // Whether a stop() has come since `stops` was read, or the tunnel is closing (under mu_).
  bool cancelledSince(uint64_t stops) const { return closing_ || stops_ != stops; }

  const Settings& settings_;
  mutable std::mutex mu_;  // guards the fields below; held only for single reads and updates
  // Serialises whole /connect requests; taken before mu_. A flag under a
  // mutex and a condition variable rather than std::timed_mutex: its timed
  // wait (pthread_mutex_clocklock) is invisible to ThreadSanitizer, which
  // then takes every later unlock for a fault and ends the program.
  class ConnectGate {
   public:
    bool tryEnter();
    bool enterWithin(std::chrono::milliseconds limit);
    void leave();

   private:
    std::mutex m_;
    std::condition_variable free_;
    bool busy_ = false;
  };
  ConnectGate connectGate_;
  std::atomic<size_t> connectWaiters_{0};
  TunnelState state_ = TunnelState::down;
  // The running tunnel program; its guard ends it on every way out.
  std::shared_ptr<platform::ProcessGuard> proc_;
  std::string active_;
  std::string server_;     // "host:port" of the order's server
  std::string checkSocks_;  // the private address of the program under check

  // The watch: one thread, started with the first program, that waits on
  // the running program's own end (no polling) and runs the restarts.
  std::once_flag watchStarted_;
  std::thread watch_;
  std::condition_variable watchWake_;  // with mu_: a new program, a stop, closing
  bool closing_ = false;
  uint64_t stops_ = 0;         // deliberate stops so far; a restart planned before one is void
  uint64_t procSerial_ = 0;    // bumped whenever proc_ is set, so the watch sees each program once
  bool confirmed_ = false;     // proc_ has opened its listener (only then is its end restarted)
  std::string confPath_;       // the configuration file of the last deliberate start
  TunnelState servedState_ = TunnelState::starting;  // what a watched restart returns to
  std::optional<TunnelEnd> lastExit_;
  RestartState restartState_ = RestartState::idle;
  int restarts_ = 0;
  int backoffStep_ = 0;        // pauses taken since the last program that ran a whole window
  std::chrono::steady_clock::time_point confirmedAt_;  // when proc_ opened its listener
  std::deque<std::chrono::steady_clock::time_point> failedStarts_;
};

// The file-name part of a program path, either separator accepted.
std::string imageNameOf(std::string_view programPath);

}  // namespace orv::agent
