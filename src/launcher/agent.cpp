#include "launcher/agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "launcher/launcher.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace orv::launcher {

using namespace std::chrono_literals;

std::string agentImageName() { return "orv-agent" + std::string(platform::kExeSuffix); }

Error cleanupOrphanAgentProcesses(const std::string& imageName) {
  // A blank name means the agent; any other name is used exactly as given.
  const std::string name = trimSpace(imageName).empty() ? agentImageName() : imageName;
  return platform::killByImageName(name);
}

// Whether something still listens on the agent's address once a stale agent
// was ended there: a stranger that stays.
bool Launcher::clearStaleListener(const std::string& imageName, const Logger& logger) {
  if (!ops.portListeningFunc(agentListenAddr, 500ms)) return false;
  logLine(logger, fmt::format("stale process on {}; cleaning up before starting our own agent", agentListenAddr));
  if (Error err = ops.agentProcessCleanupFn(imageName)) {
    logLine(logger, "failed to cleanup stale orv-agent: " + err.message());
  }
  // A process ended by force keeps answering on its address until the
  // system has taken it down, which takes a moment after the clean-up
  // returns. A probe that finds the address open returns at once, so the
  // probes are paced: an agent of a crashed run that is still going down
  // is given up to 3 s, and is never taken for a stranger that stays.
  bool listening = true;
  for (int i = 0; i < 12 && listening; ++i) {
    listening = ops.portListeningFunc(agentListenAddr, 250ms);
    if (listening) std::this_thread::sleep_for(250ms);
  }
  return listening;
}

platform::ProcessSpec Launcher::agentSpec(const std::string& agent, const std::string& dataDir,
                                          const std::string& hyConf, const Logger& logger) const {
  platform::ProcessSpec spec = ops.commandFactory(agent, {});
  spec.env = platform::withEnvironment(platform::environment(),
                             {fmt::format("ORV_AGENT_LISTEN={}", agentListenAddr),
                              fmt::format("ORV_AGENT_SOCKS={}", agentSocksAddr), "ORV_AGENT_DATA=" + dataDir,
                              "ORV_AGENT_HYCONF=" + hyConf, 
                              // Empty counts as unset, and replaces an inherited value.
                              std::string("ORV_AGENT_UPDATES_STALE=") + (updatesStale_ ? "1" : "")});
  // The agent appends its own output to the open launcher log; with a
  // discarding log its output is discarded too.
  const std::string logPath = logger ? logger->appendPath() : std::string();
  spec.in = platform::Stdio::null;
  spec.out = logPath.empty() ? platform::Stdio::null : platform::Stdio::appendFile;
  spec.err = spec.out;
  spec.outFile = logPath;
  spec.errFile = logPath;
  spec.hidden = true;
  return spec;
}

std::string_view agentStartText(AgentStart s) {
  switch (s) {
    case AgentStart::running: return "running";
    case AgentStart::missing: return "program missing";
    case AgentStart::notStarted: return "could not be started";
    case AgentStart::exited: return "exited at once";
    case AgentStart::notListening: return "did not open its address in time";
    case AgentStart::addressTaken: return "its address is taken";
  }
  return "?";
}

// Whether the started agent is the one listening on its address.
AgentStart Launcher::awaitListening(platform::Process& proc, bool strangerListening, const Logger& logger) {
  // With a stranger still on the address a probe answers for it at once,
  // while our agent cannot bind and ends: wait for that end first, so such a
  // failure is never taken for a start (or the stranger later for our agent).
  if (strangerListening) {
    if (auto ended = proc.waitFor(kAgentStartWindow)) {
      logLine(logger, "orv-agent exited: " + ended->describe());
      return AgentStart::addressTaken;
    }
  }
  // The address is probed in short turns so that an agent that ends at once
  // (a broken update) is known at once rather than at the end of the window.
  const auto deadline = std::chrono::steady_clock::now() + kAgentStartWindow;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (ops.portListeningFunc(agentListenAddr, std::clamp(left, 0ms, kAgentExitLookPeriod))) break;
    if (auto ended = proc.tryWait()) {
      logLine(logger, "orv-agent exited: " + ended->describe());
      return AgentStart::exited;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      logLine(logger, fmt::format("orv-agent did not open {} in time", agentListenAddr));
      return AgentStart::notListening;
    }
  }
  if (auto ended = proc.tryWait()) {
    logLine(logger, "orv-agent exited: " + ended->describe());
    return strangerListening ? AgentStart::addressTaken : AgentStart::exited;
  }
  logLine(logger, fmt::format("orv-agent listening on {}", agentListenAddr));
  return AgentStart::running;
}

platform::ProcessGuard Launcher::startAgent(const std::string& agent, const std::string& dataDir,
                                            const std::string& hyConf, const Logger& logger) {
  return startAgentChecked(agent, dataDir, hyConf, logger).guard;
}

Launcher::StartedAgent Launcher::startAgentChecked(const std::string& agent, const std::string& dataDir,
                                                   const std::string& hyConf, const Logger& logger) {
  if (!platform::pathExists(agent)) {
    logLine(logger, "orv-agent missing: " + agent);
    return {{}, AgentStart::missing};
  }
  const bool strangerListening = clearStaleListener(platform::fileName(agent), logger);
  auto started = platform::Process::start(agentSpec(agent, dataDir, hyConf, logger));
  if (!started) {
    logLine(logger, "failed to start orv-agent: " + started.error().message());
    return {{}, AgentStart::notStarted};
  }
  logLine(logger, fmt::format("started orv-agent pid={}", started->pid()));
  platform::ProcessGuard proc(std::move(started.value()), kAgentStopGrace);
  const AgentStart outcome = awaitListening(*proc, strangerListening, logger);
  if (outcome == AgentStart::running) return {std::move(proc), outcome};
  // Ended by force and reaped here rather than left behind: an agent that
  // did not come up has nothing to stop politely.
  (void)proc->kill();
  (void)proc->wait();
  return {{}, outcome};
}

std::chrono::milliseconds agentHealthWindow() {
  const std::string text = platform::getEnv("ORV_BIN_HEALTH_WINDOW_MS");
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && ms > 0) {
    return std::chrono::milliseconds(ms);
  }
  return kAgentHealthWindow;
}

Error agentStatusAnswers() {
  http::Request req;
  req.url = fmt::format("http://{}/status", agentListenAddr);
  req.timeout = 3s;
  req.maxBody = http::kMaxDocumentSize;
  auto resp = http::send(req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error::make("/status answered " + resp->statusText);
  auto doc = json::parseObject(resp->body, "/status");
  if (!doc) return doc.error();
  bool ok = false;
  if (Error e = json::readField(*doc, "ok", ok)) return Error::wrap("/status", e);
  if (!ok) return Error::make("/status answered \"ok\": false");
  return {};
}

Launcher::Health Launcher::awaitHealthy(platform::Process& proc, const Logger& logger, std::string& why) {
  const std::chrono::milliseconds window = agentHealthWindow();
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    if (shutdown_.shutdownRequested()) return Health::interrupted;
    if (auto ended = proc.tryWait()) {
      logLine(logger, "orv-agent exited: " + ended->describe());
      why = fmt::format("it ended within its first {}: {}", shortDuration(window), ended->describe());
      return Health::failed;
    }
    if (Error e = agentStatusAnswers()) {
      why = "its " + e.message();
      return Health::failed;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0ms) break;
    // Waiting on the process notices its end at once.
    (void)proc.waitFor(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left), kAgentHealthPeriod));
  }
  if (auto ended = proc.tryWait()) {
    logLine(logger, "orv-agent exited: " + ended->describe());
    why = fmt::format("it ended within its first {}: {}", shortDuration(window), ended->describe());
    return Health::failed;
  }
  return Health::healthy;
}

void Launcher::stopAgent(platform::ProcessGuard& agent) {
  if (!agent.has()) return;
  // An agent that has already ended no longer owns the address: whatever
  // listens there now is not ours to ask.
  if (!agent->tryWait()) {
    http::Request req;
    req.method = "POST";
    req.url = fmt::format("http://{}/disconnect", agentListenAddr);
    req.timeout = 2s;
    (void)http::send(req);
  }
  // Where the system has no polite end for a program without a window, the
  // agent is still given its grace to end after the request before the
  // guard ends it by force.
  if constexpr (platform::Process::kPoliteEndNeedsWindow) (void)agent->waitFor(kAgentStopGrace);
  // The guard's stop: the polite end, which the agent answers by stopping
  // its tunnel and exiting at once, and the forced end once the grace has
  // passed.
  agent.reset();
}

}  // namespace orv::launcher
