#include "launcher/agent.hpp"

#include <fmt/format.h>

#include <cctype>
#include <thread>

#include "common/http_client.hpp"
#include "launcher/agent_cleanup.hpp"
#include "launcher/files.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"

namespace orv::launcher {

using namespace std::chrono_literals;

namespace {

platform::ProcessSpec defaultCommand(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  return spec;
}

std::string lowerName(std::string_view entry) {
  std::string name(entry.substr(0, entry.find('=')));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

std::function<platform::ProcessSpec(const std::string&, const std::vector<std::string>&)> commandFactory =
    defaultCommand;
std::function<bool(const std::string&, std::chrono::milliseconds)> portListeningFunc =
    [](const std::string& addr, std::chrono::milliseconds timeout) { return waitForPort(addr, timeout); };

std::vector<std::string> withEnvironment(const std::vector<std::string>& base,
                                         const std::vector<std::string>& added) {
  std::vector<std::string> out;
  for (const auto& entry : base) {
    const std::string name = lowerName(entry);
    bool replaced = false;
    for (const auto& a : added) replaced = replaced || lowerName(a) == name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

bool waitForPort(const std::string& addr, std::chrono::milliseconds timeout) {
  return waitForPort(addr, timeout, platform::tcpAccepts);
}

bool waitForPort(const std::string& addr, std::chrono::milliseconds timeout, const portDial& dial) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (dial(addr, 300ms)) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

agentCommand startAgent(const std::string& agent, const std::string& dataDir, const std::string& hyConf,
                        const Logger& logger) {
  if (!exists(agent)) {
    logLine(logger, "orv-agent missing: " + agent);
    return std::nullopt;
  }
  const std::string imageName = platform::fileName(agent);
  bool strangerListening = false;
  if (portListeningFunc(agentListenAddr, 500ms)) {
    logLine(logger, fmt::format("stale process on {}; cleaning up before starting our own agent", agentListenAddr));
    if (Error err = agentProcessCleanupFn(imageName)) {
      logLine(logger, "failed to cleanup stale orv-agent: " + err.message());
    }
    // A process ended by force keeps answering on its address until the
    // system has taken it down, which takes a moment after the clean-up
    // returns. A probe that finds the address open returns at once, so the
    // probes are paced: an agent of a crashed run that is still going down
    // is given up to 3 s, and is never taken for a stranger that stays.
    strangerListening = true;
    for (int i = 0; i < 12 && strangerListening; ++i) {
      strangerListening = portListeningFunc(agentListenAddr, 250ms);
      if (strangerListening) std::this_thread::sleep_for(250ms);
    }
  }

  platform::ProcessSpec spec = commandFactory(agent, {});
  spec.env = withEnvironment(platform::environment(),
                             {fmt::format("ORV_AGENT_LISTEN={}", agentListenAddr),
                              fmt::format("ORV_AGENT_SOCKS={}", agentSocksAddr), "ORV_AGENT_DATA=" + dataDir,
                              "ORV_AGENT_HYCONF=" + hyConf});
  // The agent appends its own output to the open launcher log; with a
  // discarding log its output is discarded too.
  const std::string logPath = logger ? logger->appendPath() : std::string();
  spec.in = platform::Stdio::null;
  spec.out = logPath.empty() ? platform::Stdio::null : platform::Stdio::appendFile;
  spec.err = spec.out;
  spec.outFile = logPath;
  spec.errFile = logPath;
  spec.hidden = true;

  auto started = platform::Process::start(spec);
  if (!started) {
    logLine(logger, "failed to start orv-agent: " + started.error().message());
    return std::nullopt;
  }
  platform::Process proc = std::move(started.value());
  logLine(logger, "started orv-agent pid=" + itoa(proc.pid()));

  // With a stranger still on the address a probe answers for it at once,
  // while our agent cannot bind and ends: wait for that end first, so such a
  // failure is never taken for a start (or the stranger later for our agent).
  if (strangerListening) {
    if (auto ended = proc.waitFor(8s)) {
      logLine(logger, "orv-agent exited: " + ended->describe());
      return std::nullopt;
    }
  }
  if (portListeningFunc(agentListenAddr, 8s)) {
    if (auto ended = proc.tryWait()) {
      logLine(logger, "orv-agent exited: " + ended->describe());
      return std::nullopt;
    }
    logLine(logger, fmt::format("orv-agent listening on {}", agentListenAddr));
    return agentCommand(std::move(proc));
  }
  logLine(logger, fmt::format("orv-agent did not open {} in time", agentListenAddr));
  (void)proc.kill();
  // Reaped here rather than left behind: the forced end is immediate.
  (void)proc.wait();
  return std::nullopt;
}

void stopAgent(agentCommand& cmd) {
  if (!cmd) return;
  platform::Process& proc = *cmd;
  // An agent that has already ended no longer owns the address: whatever
  // listens there now is not ours to ask.
  if (!proc.tryWait()) {
    http::Request req;
    req.method = "POST";
    req.url = fmt::format("http://{}/disconnect", agentListenAddr);
    req.timeout = 2s;
    (void)http::send(req);
  }
  // Then the polite end, which the agent answers by stopping its tunnel and
  // exiting at once (where the system has no polite end for it, this only
  // fails), and the forced end once 2 s have passed.
  (void)proc.terminate();
  if (!proc.waitFor(2s)) (void)proc.kill();
  (void)proc.wait();
  cmd.reset();
}

}  // namespace orv::launcher
