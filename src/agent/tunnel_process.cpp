/*
 * Starts and stops the tunnel program of an Agent, with the outside operations taken from
 * replaceable function slots. installDefaultSlots() has to come before restartHysteria(), which
 * calls its slots without testing them. The running process is shared through tunnel.hyCmd under
 * tunnel.mu, and whoever swaps it out is the one to end it.
 */
#include "agent/tunnel_process.hpp"

#include <fmt/format.h>

#include <thread>

#include "common/log.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

namespace orv::agent {
namespace {

// "5s", "200ms": durations in the short form the logs use.
std::string shortDuration(std::chrono::milliseconds d) {
  // 5000 gives "5s", 1500 gives "1.5s" and 200 gives "200ms"; zero counts as whole seconds and
  // gives "0s".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() > 1000) return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
  return fmt::format("{}ms", d.count());
}

}  // namespace

std::string imageNameOf(std::string_view programPath) {
  const auto slash = programPath.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? programPath : programPath.substr(slash + 1));
}

// A single look of at most 300 ms; the repeating is done by restartHysteria().
bool waitForTCPListener(const std::string& hostport) {
  return platform::tcpAccepts(hostport, std::chrono::milliseconds(300));
}

Error cleanupOrphanWireproxyProcesses(const std::string& imageName) {
  // A name of blanks alone counts as none and becomes hysteria with the platform's program suffix.
  const bool blank = imageName.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  const std::string image = blank ? "hysteria" + std::string(platform::kExeSuffix) : imageName;
  return platform::killByImageName(image);
}

void installDefaultSlots(Agent& agent) {
  if (!agent.commandFactory) {
    agent.commandFactory = [](const std::string& program, const std::vector<std::string>& args) {
      platform::ProcessSpec spec;
      spec.program = program;
      spec.args = args;
      return spec;
    };
  }
  if (!agent.portListeningFunc) agent.portListeningFunc = waitForTCPListener;
  // Unlike the other slots, this one is replaced in a child even if already set: cleanup by name
  // would also end programs of other instances.
  if (agent.settings.isChild) {
    agent.hysteriaCleanupFunc = [](const std::string&) { return Error(); };
  } else if (!agent.hysteriaCleanupFunc) {
    agent.hysteriaCleanupFunc = cleanupOrphanWireproxyProcesses;
  }
  if (!agent.detectEgressFunc) agent.detectEgressFunc = detectEgress;
  if (!agent.fetchHysteriaFunc) agent.fetchHysteriaFunc = [](const ConnectReq& r) { return fetchHysteria(r); };
}

void stopHysteria(Agent& agent) {
  std::shared_ptr<platform::Process> proc;
  {
    std::lock_guard lock(agent.tunnel.mu);
    proc.swap(agent.tunnel.hyCmd);
  }
  if (!proc) return;
  logf("stopping hysteria pid={}", proc->pid());
  (void)proc->kill();
  (void)proc->wait();
}

Error restartHysteria(Agent& agent) {
  const Settings& s = agent.settings;
  std::string confPath;
  {
    std::lock_guard lock(agent.tunnel.mu);
    confPath = s.hyConfPath;
  }
  logf("starting hysteria: {} -c {}", s.hysteria, confPath);
  // The stop and the cleanup both precede the start, as the default cleanup would end the new
  // program by its name.
  stopHysteria(agent);
  if (Error e = agent.hysteriaCleanupFunc(imageNameOf(s.hysteria))) return Error::wrap("cleanup stale hysteria", e);

  platform::ProcessSpec spec = agent.commandFactory(s.hysteria, {"client", "-c", confPath});
  spec.in = platform::Stdio::null;
  // The tunnel's own output joins the agent's log stream.
  spec.out = platform::Stdio::parentStderr;
  spec.err = platform::Stdio::parentStderr;
  hideWindow(spec);
  auto started = platform::Process::start(spec);
  if (!started) return started.error();
  auto proc = std::make_shared<platform::Process>(std::move(started).value());
  {
    std::lock_guard lock(agent.tunnel.mu);
    // Published before the wait for the listener, so stopHysteria() on another thread can end a
    // program that is still starting.
    agent.tunnel.hyCmd = proc;
  }

  // The steady clock keeps the limit unaffected by changes to the system time. With a zero timeout
  // the loop makes no look and the start fails.
  const auto deadline = std::chrono::steady_clock::now() + agent.hysteriaStartupTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (agent.portListeningFunc(s.socksAddr)) {
      logf("hysteria started pid={}", proc->pid());
      return {};
    }
    std::this_thread::sleep_for(agent.hysteriaStartupPollPeriod);
  }
  // A program that never opened its listener is ended, so a timeout leaves none behind.
  stopHysteria(agent);
  return Error::make(fmt::format("hysteria did not open socks listener {} within {}", s.socksAddr,
                                 shortDuration(agent.hysteriaStartupTimeout)));
}

}  // namespace orv::agent
