#include "agent/tunnel.hpp"

#include <fmt/format.h>

#include "common/hostport.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"

namespace orv::agent {
namespace {

// "5s", "200ms": durations in the short form the logs use.
std::string shortDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() > 1000) return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
  return fmt::format("{}ms", d.count());
}

ConnectResult failed(ConnectStep step, Error err) {
  ConnectResult r;
  r.err = std::move(err);
  r.failedAt = step;
  return r;
}

}  // namespace

std::string imageNameOf(std::string_view programPath) {
  const auto slash = programPath.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? programPath : programPath.substr(slash + 1));
}

Error endStrayTunnelPrograms(const std::string& imageName) {
  const std::string image = trimSpace(imageName).empty() ? tunnelProgramName() : imageName;
  return platform::killByImageName(image);
}

void Tunnel::stop() {
  std::shared_ptr<platform::ProcessGuard> proc;
  {
    std::lock_guard lock(mu_);
    proc.swap(proc_);
    state_ = TunnelState::down;
  }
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

Error Tunnel::restart(const std::string& confPath) {
  const Settings& s = settings_;
  logf("starting hysteria: {} -c {}", s.hysteria, confPath);
  stop();
  if (!s.isChild) {
    if (Error e = ops.hysteriaCleanupFunc(imageNameOf(s.hysteria))) return Error::wrap("cleanup stale hysteria", e);
  }

  platform::ProcessSpec spec = ops.commandFactory(s.hysteria, {"client", "-c", confPath});
  spec.in = platform::Stdio::null;
  // The tunnel's own output joins the agent's log stream.
  spec.out = platform::Stdio::parentStderr;
  spec.err = platform::Stdio::parentStderr;
  spec.hidden = true;
  // A tunnel outliving its agent would hold the SOCKS5 port unseen.
  spec.endWithParent = true;
  auto started = platform::Process::start(spec);
  if (!started) return started.error();
  // The tunnel program keeps no state worth a polite end: forced, then reaped.
  auto proc = std::make_shared<platform::ProcessGuard>(std::move(started).value(), std::chrono::milliseconds(0));
  {
    std::lock_guard lock(mu_);
    proc_ = proc;
    state_ = TunnelState::starting;
  }

  if (platform::waitForPort(s.socksAddr, ops.startupTimeout, ops.acceptProbe, ops.startupPollPeriod)) {
    logf("hysteria started pid={}", (*proc)->pid());
    // A restart with the configuration of the recorded order serves it again.
    if (std::lock_guard lock(mu_); proc_ == proc && !active_.empty()) state_ = active_ == "static" ? TunnelState::staticConfig : TunnelState::up;
    return {};
  }
  stop();
  return Error::make(fmt::format("hysteria did not open socks listener {} within {}", s.socksAddr,
                                 shortDuration(ops.startupTimeout)));
}

ConnectResult Tunnel::connectStatic() {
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
  if (!free_.wait_for(lock, limit, [this] { return !busy_; })) return false;
  busy_ = true;
  return true;
}

void Tunnel::ConnectGate::leave() {
  {
    std::lock_guard lock(m_);
    busy_ = false;
  }
  free_.notify_one();
}

ConnectResult Tunnel::connect(const std::string& peer, std::string_view body) {
  if (!connectGate_.tryEnter()) {
    if (connectWaiters_.fetch_add(1) >= ops.maxConnectWaiters) {
      connectWaiters_.fetch_sub(1);
      logf("connect request from {} refused: too many waiting", peer);
      return failed(ConnectStep::busy, Error::make("another connect is in progress"));
    }
    const bool entered = connectGate_.enterWithin(ops.connectWaitLimit);
    connectWaiters_.fetch_sub(1);
    if (!entered) {
      logf("connect request from {} refused: waited {}", peer, shortDuration(ops.connectWaitLimit));
      return failed(ConnectStep::busy, Error::make("another connect is in progress"));
    }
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

  if (Error e = writeHysteriaConf(*params, settings_.socksAddr, settings_.hyConfPath)) {
    logf("write hysteria.yaml failed: {}", e.message());
    return failed(ConnectStep::configFile, e);
  }
  if (Error e = restart(settings_.hyConfPath)) {
    logf("hysteria restart failed: {}", e.message());
    return failed(ConnectStep::program, e);
  }
  {
    std::lock_guard lock(mu_);
    // A /disconnect while the program was starting has already ended it.
    if (proc_) state_ = TunnelState::up;
    active_ = cr.OrderNo;
  }
  logf("connect success order_no={} socks={}", goQuote(cr.OrderNo), settings_.socksAddr);
  ConnectResult r;
  r.server = fmt::format("{}:{}", params->Host, params->Port);
  return r;
}

void Tunnel::disconnect() {
  stop();
  std::lock_guard lock(mu_);
  active_.clear();
}

TunnelStatus Tunnel::status() const {
  std::lock_guard lock(mu_);
  return TunnelStatus{active_, proc_ != nullptr};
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
    if (!serving || active_.empty() || active_ != orderNo) return std::nullopt;
  }
  auto socks = parseHostPort(settings_.socksAddr);
  if (!socks || socks->port == 0) return std::nullopt;
  return socks->port;
}

}  // namespace orv::agent
