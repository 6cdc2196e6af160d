#include "agent/tunnel.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <utility>

#include "common/hostport.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/portprobe.hpp"

namespace orv::agent {
namespace {

// How a program ended, in the words /status and the log use.
std::string endCause(const Result<platform::ExitStatus>& ended) {
  // A failed wait has no exit status, so its error text serves as the cause. The code is used only
  // when the signal is 0.
  if (!ended) return ended.error().message();
  if (ended->signal != 0) return fmt::format("signal {}", ended->signal);
  return fmt::format("exit code {}", ended->code);
}

std::string utcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // gmtime makes the literal Z true; local time would not.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

ConnectResult failed(ConnectStep step, Error err) {
  ConnectResult r;
  r.err = std::move(err);
  r.failedAt = step;
  return r;
}

}  // namespace

// Cuts after the last separator of either kind: "C:\bin/hy.exe" gives "hy.exe", and a bare "hy"
// stays whole. A path ending in a separator gives an empty name, which endStrayTunnelPrograms()
// replaces with the default.
std::string imageNameOf(std::string_view programPath) {
  const auto slash = programPath.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? programPath : programPath.substr(slash + 1));
}

Error endStrayTunnelPrograms(const std::string& imageName) {
  const std::string image = trimSpace(imageName).empty() ? tunnelProgramName() : imageName;
  return platform::killByImageName(image);
}

// stop() comes first because the watch may be blocked in the program's wait(), which only its end
// releases. closing_ then ends the loop, and the join keeps the thread from outliving the members
// it uses. Without a first start there is no thread to join.
Tunnel::~Tunnel() {
  stop();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  watchWake_.notify_all();
  if (watch_.joinable()) watch_.join();
}

void Tunnel::stop() { stopAndForget(false); }

void Tunnel::stopAndForget(bool forgetOrder) {
  std::shared_ptr<platform::ProcessGuard> proc;
  {
    std::lock_guard lock(mu_);
    // With the stop in one step: a start that checks for the order either
    // comes before and is voided, or after and finds no order.
    if (forgetOrder) {
      active_.clear();
      server_.clear();
    }
    proc.swap(proc_);
    state_ = TunnelState::down;
    // Whatever the watch had planned is void from here on.
    ++stops_;
    confirmed_ = false;
    restartState_ = RestartState::idle;
  }
  watchWake_.notify_all();
  if (!proc) return;
  logf("stopping hysteria pid={}", (*proc)->pid());
  // Stopped, not dropped: a caller of process() may still hold it.
  proc->stop();
}

std::shared_ptr<platform::Process> Tunnel::process() const {
  std::lock_guard lock(mu_);
  if (!proc_) return nullptr;
  // Shares the guard's ownership: the process stays valid while held.
  return std::shared_ptr<platform::Process>(proc_, proc_->get());
}

platform::ProcessSpec Tunnel::tunnelCommand(const std::string& confPath) const {
  platform::ProcessSpec spec = ops.commandFactory(settings_.hysteria, {"client", "-c", confPath});
  spec.in = platform::Stdio::null;
  // The tunnel's own output joins the agent's log stream.
  spec.out = platform::Stdio::parentStderr;
  spec.err = platform::Stdio::parentStderr;
  spec.hidden = true;
  // A tunnel outliving its agent would hold the SOCKS5 port unseen.
  spec.endWithParent = true;
  return spec;
}

bool Tunnel::beginStarts(const std::string* order, uint64_t& seq) {
  std::shared_ptr<platform::ProcessGuard> proc;
  {
    std::lock_guard lock(mu_);
    if (order != nullptr && active_ != *order) return false;
    proc.swap(proc_);
    state_ = TunnelState::down;
    // A new sequence: a stop() from here on voids it, and so does the next one.
    seq = ++stops_;
    confirmed_ = false;
    restartState_ = RestartState::idle;
    restarts_ = 0;
    backoffStep_ = 0;
    failedStarts_.clear();
  }
  watchWake_.notify_all();
  if (proc) {
    logf("stopping hysteria pid={}", (*proc)->pid());
    proc->stop();
  }
  return true;
}

Error Tunnel::startProgram(const std::string& confPath, const std::string& socksAddr, uint64_t seq, bool checking) {
  const auto stoppedMeanwhile = [] { return Error::make("hysteria was stopped while it started"); };
  {
    std::lock_guard lock(mu_);
    if (cancelledSince(seq)) return stoppedMeanwhile();
    confPath_ = confPath;
  }
  auto started = platform::Process::start(tunnelCommand(confPath));
  if (!started) return started.error();
  // The tunnel program keeps no state worth a polite end: forced, then reaped.
  auto proc = std::make_shared<platform::ProcessGuard>(std::move(started).value(), std::chrono::milliseconds(0));
  ensureWatch();
  {
    std::unique_lock lock(mu_);
    // A stop() during the start found nothing to end: this does.
    if (cancelledSince(seq)) {
      lock.unlock();
      proc->stop();
      return stoppedMeanwhile();
    }
    proc_ = proc;
    ++procSerial_;
    state_ = TunnelState::starting;
  }
  watchWake_.notify_all();

  // Ends early when a stop() came.
  const platform::AcceptProbe probe = [&](const std::string& addr, std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(mu_);
      if (cancelledSince(seq)) return true;
    }
    return ops.acceptProbe(addr, limit);
  };
  const bool seen = platform::waitForPort(socksAddr, ops.startupTimeout, probe, ops.startupPollPeriod);
  {
    std::lock_guard lock(mu_);
    if (cancelledSince(seq)) return stoppedMeanwhile();
    if (seen && proc_ == proc) {
      // Only a program that served is worth starting again when it ends.
      confirmed_ = true;
      confirmedAt_ = std::chrono::steady_clock::now();
    }
  }
  if (seen) {
    logf("hysteria started pid={}", (*proc)->pid());
    // A restart with the configuration of the recorded order serves it again.
    if (std::lock_guard lock(mu_); proc_ == proc && (checking || !active_.empty())) {
      state_ = checking ? TunnelState::checking : active_ == "static" ? TunnelState::staticConfig : TunnelState::up;
    }
    return {};
  }
  {
    std::lock_guard lock(mu_);
    if (proc_ == proc) {
      proc_.reset();
      state_ = TunnelState::down;
      ++stops_;
    }
  }
  watchWake_.notify_all();
  logf("stopping hysteria pid={}", (*proc)->pid());
  proc->stop();
  return Error::make(fmt::format("hysteria did not open socks listener {} within {}", socksAddr,
                                 shortDuration(ops.startupTimeout)));
}

Error Tunnel::restart(const std::string& confPath) {
  const Settings& s = settings_;
  logf("starting hysteria: {} -c {}", s.hysteria, confPath);
  uint64_t seq = 0;
  beginStarts(nullptr, seq);
  if (!s.isChild) {
    if (Error e = ops.hysteriaCleanupFunc(imageNameOf(s.hysteria))) return Error::wrap("cleanup stale hysteria", e);
  }
  return startProgram(confPath, s.socksAddr, seq, false);
}

Error Tunnel::restartFor(const std::string& order, const std::string& confPath) {
  uint64_t seq = 0;
  if (!beginStarts(&order, seq)) return Error::make("the order is no longer connected");
  logf("starting hysteria: {} -c {}", settings_.hysteria, confPath);
  return startProgram(confPath, settings_.socksAddr, seq, false);
}

bool Tunnel::enterGate(const std::string& who) {
  if (connectGate_.tryEnter()) return true;
  if (connectWaiters_.fetch_add(1) >= ops.maxConnectWaiters) {
    connectWaiters_.fetch_sub(1);
    logf("{} refused: too many waiting", who);
    return false;
  }
  const bool entered = connectGate_.enterWithin(ops.connectWaitLimit);
  connectWaiters_.fetch_sub(1);
  if (!entered) logf("{} refused: waited {}", who, shortDuration(ops.connectWaitLimit));
  return entered;
}

Error Tunnel::inStartTurn(const std::function<Error()>& fn) {
  if (!enterGate("tunnel start")) return Error::make("another connect is in progress");
  struct Leave {
    ConnectGate& gate;
    ~Leave() { gate.leave(); }
  } leave{connectGate_};
  return fn();
}

std::string Tunnel::checkSocksAddr() const {
  std::lock_guard lock(mu_);
  return checkSocks_;
}

void Tunnel::ensureWatch() {
  std::call_once(watchStarted_, [this] { watch_ = std::thread([this] { watchLoop(); }); });
}

void Tunnel::watchLoop() {
  std::unique_lock lock(mu_);
  uint64_t seen = 0;
  for (;;) {
    watchWake_.wait(lock, [&] { return closing_ || (proc_ && procSerial_ != seen); });
    if (closing_) return;
    seen = procSerial_;
    const std::shared_ptr<platform::ProcessGuard> proc = proc_;
    lock.unlock();
    // The program's own end, not a poll: a stop() ends this wait too.
    const Result<platform::ExitStatus> ended = (*proc)->wait();
    const std::string when = utcNow();
    lock.lock();
    if (proc_ != proc) continue;  // stopped or replaced on purpose

    proc_.reset();
    const TunnelState was = state_;
    state_ = TunnelState::down;
    lastExit_ = TunnelEnd{when, endCause(ended)};
    const bool restartIt = confirmed_;
    confirmed_ = false;
    const uint64_t stops = stops_;
    const bool endedEarly = std::chrono::steady_clock::now() - confirmedAt_ < ops.failedStartWithin;
    if (restartIt) {
      servedState_ = was;
      restartState_ = RestartState::restarting;
      // A program that served a whole window ended for a reason of its own:
      // the pauses start short again.
      if (std::chrono::steady_clock::now() - confirmedAt_ >= ops.failureWindow) backoffStep_ = 0;
    }
    const std::string cause = lastExit_->cause;
    lock.unlock();
    logf("hysteria pid={} ended without being stopped: {}", (*proc)->pid(), cause);
    // One that never opened its listener is its starter's failure to report.
    if (restartIt) restartAfterEnd(stops, endedEarly);
    lock.lock();
  }
}

bool Tunnel::failedStart(uint64_t stops) {
  size_t failures = 0;
  {
    std::lock_guard lock(mu_);
    if (cancelledSince(stops)) return true;
    const auto now = std::chrono::steady_clock::now();
    failedStarts_.push_back(now);
    while (now - failedStarts_.front() > ops.failureWindow) failedStarts_.pop_front();
    failures = failedStarts_.size();
  }
  if (failures < static_cast<size_t>(ops.maxFailedStarts)) return false;
  logf("hysteria failed to start {} times within {}; not restarting it until the next connect", failures,
       shortDuration(ops.failureWindow));
  // Published after the log says why, so whoever sees the give-up in the
  // status finds its reason already written.
  std::lock_guard lock(mu_);
  if (!cancelledSince(stops)) restartState_ = RestartState::gaveUp;
  return true;
}

void Tunnel::restartAfterEnd(uint64_t stops, bool endedEarly) {
  // A program that served only a moment did not really start.
  if (endedEarly) {
    logf("hysteria ended within {} of starting; counted as a failed start", shortDuration(ops.failedStartWithin));
    if (failedStart(stops)) return;
  }
  for (;;) {
    std::chrono::milliseconds delay = ops.restartDelayFirst;
    {
      std::unique_lock lock(mu_);
      for (int i = 0; i < backoffStep_ && delay < ops.restartDelayMax; ++i) delay *= 2;
      delay = std::min(delay, ops.restartDelayMax);
      ++backoffStep_;
    }
    logf("restarting hysteria in {}", shortDuration(delay));
    {
      std::unique_lock lock(mu_);
      if (watchWake_.wait_for(lock, delay, [&] { return cancelledSince(stops); })) return;
    }
    std::string failure;
    switch (startWatched(stops, failure)) {
      case WatchedStart::cancelled:
        return;
      case WatchedStart::started:
        if (ops.afterRestart) ops.afterRestart();
        return;
      case WatchedStart::failed:
        break;
    }
    {
      std::lock_guard lock(mu_);
      if (cancelledSince(stops)) return;
    }
    logf("hysteria restart failed: {}", failure);
    if (failedStart(stops)) return;
  }
}

Tunnel::WatchedStart Tunnel::startWatched(uint64_t stops, std::string& failure) {
  std::string conf;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the read of confPath_, so the path belongs to the start being
    // repeated.
    if (cancelledSince(stops)) return WatchedStart::cancelled;
    conf = confPath_;
  }
  // The same file as the deliberate start: a restart never changes the exit.
  logf("starting hysteria: {} -c {}", settings_.hysteria, conf);
  auto started = platform::Process::start(tunnelCommand(conf));
  if (!started) {
    failure = started.error().message();
    return WatchedStart::failed;
  }
  auto proc = std::make_shared<platform::ProcessGuard>(std::move(started).value(), std::chrono::milliseconds(0));
  {
    std::unique_lock lock(mu_);
    // A stop() during the start: it found nothing to end, so this does.
    if (cancelledSince(stops)) {
      lock.unlock();
      proc->stop();
      return WatchedStart::cancelled;
    }
    proc_ = proc;
    ++procSerial_;
    state_ = TunnelState::starting;
  }
  // Ends early when the program has ended or a stop() came.
  const platform::AcceptProbe probe = [&](const std::string& addr, std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(mu_);
      // True here only ends the wait and does not mean the port is open; the checks of proc_ and
      // ended below tell the cases apart.
      if (cancelledSince(stops)) return true;
    }
    // This runs on the watch's own thread, so watchLoop() is not waiting on the program yet and
    // its end has to be looked for here.
    if ((*proc)->tryWait()) return true;
    return ops.acceptProbe(addr, limit);
  };
  const bool seen = platform::waitForPort(settings_.socksAddr, ops.startupTimeout, probe, ops.startupPollPeriod);
  const std::optional<platform::ExitStatus> ended = (*proc)->tryWait();
  {
    std::lock_guard lock(mu_);
    if (proc_ != proc) return WatchedStart::cancelled;  // a stop() has ended it
    if (seen && !ended) {
      // Back to the state before the end, so socksPortFor() answers for the recorded order again
      // without a new connect.
      state_ = servedState_;
      confirmed_ = true;
      confirmedAt_ = std::chrono::steady_clock::now();
      ++restarts_;
      restartState_ = RestartState::idle;
    } else {
      proc_.reset();
      state_ = TunnelState::down;
      // A program that merely missed the timeout is ended below by this function, so the last own
      // end stays on record.
      if (ended) lastExit_ = TunnelEnd{utcNow(), endCause(*ended)};
    }
  }
  if (seen && !ended) {
    logf("hysteria started pid={}", (*proc)->pid());
    return WatchedStart::started;
  }
  proc->stop();
  failure = ended ? fmt::format("hysteria pid={} ended at once: {}", (*proc)->pid(), endCause(*ended))
                  : fmt::format("hysteria did not open socks listener {} within {}", settings_.socksAddr,
                                shortDuration(ops.startupTimeout));
  return WatchedStart::failed;
}

ConnectResult Tunnel::connectStatic() {
  // The request body plays no part here. A failed start returns before active_ is set, leaving the
  // earlier value.
  const std::string& conf = settings_.staticHyConfPath;
  logf("connect using static hysteria.yaml: {}", conf);
  if (Error e = restart(conf)) {
    logf("connect static hysteria failed: {}", e.message());
    ConnectResult r = failed(ConnectStep::program, e);
    r.staticConfig = true;
    return r;
  }
  {
    std::lock_guard lock(mu_);
    if (proc_) state_ = TunnelState::staticConfig;
    active_ = "static";
  }
  ConnectResult r;
  r.staticConfig = true;
  return r;
}

bool Tunnel::ConnectGate::tryEnter() {
  std::lock_guard lock(m_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

bool Tunnel::ConnectGate::enterWithin(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  // The flag is tested and taken under one lock, so two waiters cannot both enter.
  if (!free_.wait_for(lock, limit, [this] { return !busy_; })) return false;
  busy_ = true;
  return true;
}

void Tunnel::ConnectGate::leave() {
  {
    std::lock_guard lock(m_);
    busy_ = false;
  }
  // One wake-up is enough, as only one can enter. A newcomer in tryEnter() may take the turn
  // first; the woken waiter then waits on for the rest of its limit.
  free_.notify_one();
}

ConnectResult Tunnel::connect(const std::string& peer, std::string_view body) {
  if (!enterGate(fmt::format("connect request from {}", peer))) {
    return failed(ConnectStep::busy, Error::make("another connect is in progress"));
  }
  struct Leave {
    ConnectGate& gate;
    ~Leave() { gate.leave(); }
  } leave{connectGate_};
  logf("connect request from {}", peer);
  if (!settings_.staticHyConfPath.empty()) return connectStatic();

  auto decoded = decodeConnectReq(body);
  const ConnectReq cr = decoded ? *decoded : ConnectReq{};
  if (!decoded || cr.ERP.empty() || cr.Token.empty()) {
    const Error decodeErr = decoded ? Error() : decoded.error();
    // The ERP token itself never reaches the log.
    logf("connect request invalid: err={} erp={} token_present={} order_no={}", decodeErr.message(), goQuote(cr.ERP),
         !cr.Token.empty(), goQuote(cr.OrderNo));
    return failed(ConnectStep::request, decoded ? Error::make("missing erp/token") : decodeErr);
  }
  logf("connect order_no={} erp={}", goQuote(cr.OrderNo), cr.ERP);

  auto params = ops.fetchHysteriaFunc(cr);
  if (!params) {
    logf("fetch hysteria params failed for order_no={}: {}", goQuote(cr.OrderNo), params.error().message());
    return failed(ConnectStep::parameters, params.error());
  }
  logf("hysteria params ok order_no={} server={}:{}", goQuote(cr.OrderNo), params->Host, params->Port);
  const std::string server = fmt::format("{}:{}", params->Host, params->Port);

  if (Error e = writeHysteriaConf(*params, settings_.socksAddr, settings_.hyConfPath)) {
    logf("write hysteria.yaml failed: {}", e.message());
    return failed(ConnectStep::configFile, e);
  }
  ConnectResult r;
  r.server = server;
  // The exit of a new tunnel is looked at before the browser's port carries
  // a byte: the program first serves a private port of its own, which
  // nothing but the look uses, and the browser's port opens only with the
  // guard's consent, by a program started with the same parameters.
  const std::string checkConf = settings_.hyConfPath + ".check";
  const uint16_t privatePort = ops.vetExit ? platform::unusedLoopbackPort() : 0;
  if (privatePort != 0) {
    const std::string checkSocks = fmt::format("127.0.0.1:{}", privatePort);
    if (Error e = writeHysteriaConf(*params, checkSocks, checkConf)) {
      logf("write hysteria.yaml failed: {}", e.message());
      return failed(ConnectStep::configFile, e);
    }
    logf("starting hysteria on {} to check the exit first: {} -c {}", checkSocks, settings_.hysteria, checkConf);
    uint64_t seq = 0;
    beginStarts(nullptr, seq);
    std::string wasActive, wasServer;
    {
      // The order is the tunnel's from here on, so that a /disconnect or an
      // accepted exit meets it; a start that fails gives the old one back.
      std::lock_guard lock(mu_);
      wasActive = std::exchange(active_, cr.OrderNo);
      wasServer = std::exchange(server_, server);
      checkSocks_ = checkSocks;
    }
    Error e;
    if (!settings_.isChild) {
      if (Error c = ops.hysteriaCleanupFunc(imageNameOf(settings_.hysteria))) e = Error::wrap("cleanup stale hysteria", c);
    }
    if (!e) e = startProgram(checkConf, checkSocks, seq, true);
    if (e) {
      logf("hysteria restart failed: {}", e.message());
      std::lock_guard lock(mu_);
      if (active_ == cr.OrderNo && server_ == server) {
        active_ = wasActive;
        server_ = wasServer;
      }
      return failed(ConnectStep::program, e);
    }
    r.vetted = true;
    const ExitGate gate = ops.vetExit(cr.OrderNo, server, checkSocks);
    {
      std::lock_guard lock(mu_);
      // A /disconnect during the look has ended the program.
      if (cancelledSince(seq)) {
        return failed(ConnectStep::program, Error::make("hysteria was stopped while it started"));
      }
    }
    if (gate == ExitGate::checking) {
      logf("connect order_no={}: the exit is not checked yet; the browser's port {} stays closed", goQuote(cr.OrderNo),
           settings_.socksAddr);
      return r;
    }
    if (gate == ExitGate::hold) {
      // Ends the program under check unless a stop() already has.
      std::shared_ptr<platform::ProcessGuard> proc;
      {
        std::lock_guard lock(mu_);
        if (stops_ == seq) {
          proc.swap(proc_);
          state_ = TunnelState::down;
          ++stops_;
        }
      }
      watchWake_.notify_all();
      if (proc) {
        logf("stopping hysteria pid={}", (*proc)->pid());
        proc->stop();
      }
      return r;
    }
    if (Error e2 = restartFor(cr.OrderNo, settings_.hyConfPath)) {
      logf("hysteria restart failed: {}", e2.message());
      return failed(ConnectStep::program, e2);
    }
  } else {
    if (ops.vetExit) {
      // Fail closed: without a port to look through, the browser's port
      // would carry traffic by an exit nobody looked at.
      logf("connect order_no={}: no private port for the exit's check; the tunnel is not started", goQuote(cr.OrderNo));
      return failed(ConnectStep::program, Error::make("no private port for the exit's check"));
    }
    if (Error e = restart(settings_.hyConfPath)) {
      logf("hysteria restart failed: {}", e.message());
      return failed(ConnectStep::program, e);
    }
  }
  {
    std::lock_guard lock(mu_);
    // A /disconnect while the program was starting has already ended it.
    if (proc_) state_ = TunnelState::up;
    active_ = cr.OrderNo;
    server_ = server;
  }
  logf("connect success order_no={} socks={}", goQuote(cr.OrderNo), settings_.socksAddr);
  return r;
}

void Tunnel::disconnect() { stopAndForget(true); }

TunnelStatus Tunnel::status() const {
  std::lock_guard lock(mu_);
  return TunnelStatus{active_, proc_ != nullptr, lastExit_, restartState_, restarts_, server_};
}

bool Tunnel::running() const {
  std::lock_guard lock(mu_);
  return proc_ != nullptr;
}

TunnelState Tunnel::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<int> Tunnel::socksPortFor(const std::string& orderNo) const {
  {
    std::lock_guard lock(mu_);
    const bool serving = state_ == TunnelState::up || state_ == TunnelState::staticConfig;
    // An empty active_ is ruled out first, or an empty orderNo would match a tunnel that serves no
    // order.
    if (!serving || active_.empty() || active_ != orderNo) return std::nullopt;
  }
  auto socks = parseHostPort(settings_.socksAddr);
  if (!socks || socks->port == 0) return std::nullopt;
  return socks->port;
}

}  // namespace orv::agent
