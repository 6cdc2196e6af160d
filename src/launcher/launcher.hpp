#pragma once
// The launcher's one run: data folder and log, profile, tunnel configuration
// seed, bundle update, agent, browser, session watch and focus, and the
// agent's stop when the session has ended. The launcher object owns what the
// run reaches the outside through (its Ops) and the run's end request.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "launcher/agent.hpp"
#include "launcher/log.hpp"
#include "launcher/shutdown.hpp"
#include "launcher/update/bin_updater.hpp"
#include "launcher/update/extension_updater.hpp"
#include "platform/process.hpp"

namespace orv::launcher {

class Launcher {
 public:
  // What the run reaches the outside through. Each member starts as its
  // default when the launcher is made; tests replace them through the
  // object before use.
  struct Ops {
    // Program path and arguments -> a command ready to be configured and
    // started (default: the platform's command with nothing else set).
    std::function<platform::ProcessSpec(const std::string& program, const std::vector<std::string>& args)>
        commandFactory;
    // Address, time limit -> whether the address accepted a connection in
    // time (default: waitForPort).
    std::function<bool(const std::string& addr, std::chrono::milliseconds timeout)> portListeningFunc;
    // Ends running agents by image name: a stale one before the start, all
    // before the bundle updater replaces their executables (default:
    // cleanupOrphanAgentProcesses).
    std::function<Error(const std::string& imageName)> agentProcessCleanupFn;
  };

  Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  Ops ops;

  // The whole run for the program folder `root`. Every way out from the
  // agent's start on stops the agent exactly once, then closes the log.
  void run(const std::string& root);

  // Starts the agent at `agent` for the data folder and tunnel
  // configuration given, its output appended to the launcher log. The guard
  // owns the agent only when it is running and its address accepted
  // connections in time; it owns nothing otherwise.
  platform::ProcessGuard startAgent(const std::string& agent, const std::string& dataDir, const std::string& hyConf,
                                    const Logger& logger);
  // The same start, with how it ended.
  struct StartedAgent {
    platform::ProcessGuard guard;
    AgentStart outcome = AgentStart::notStarted;
  };
  StartedAgent startAgentChecked(const std::string& agent, const std::string& dataDir, const std::string& hyConf,
                                 const Logger& logger);

  // Stops an agent from startAgent: POST /disconnect, then a forced end when
  // it has not ended 2 s later. Returns only once the process has ended and
  // the guard owns nothing; nothing happens for an empty guard.
  void stopAgent(platform::ProcessGuard& agent);

  // The updaters of this run: they stop when an end of the run is asked
  // for, and the bundle updater ends running agents of `agentImageName`
  // through ops.agentProcessCleanupFn (as it stands when it runs) before it
  // replaces files. Both act only on documents signed by a key of `trust`
  // when it holds any.
  extensionUpdater extensionUpdaterFor(Logger logger, UpdateTrust trust = {}) const;
  binaryUpdater binaryUpdaterFor(Logger logger, std::string agentImageName, UpdateTrust trust = {}) const;

  // The run's end request, which the signal watcher makes.
  ShutdownRequest& shutdown() { return shutdown_; }

 private:
  // startAgent's steps.
  bool clearStaleListener(const std::string& imageName, const Logger& logger);
  platform::ProcessSpec agentSpec(const std::string& agent, const std::string& dataDir, const std::string& hyConf,
                                  const Logger& logger) const;
  AgentStart awaitListening(platform::Process& proc, bool strangerListening, const Logger& logger);
  // Whether an updated agent keeps answering /status through the health
  // window; `why` says how it failed.
  enum class Health { healthy, failed, interrupted };
  Health awaitHealthy(platform::Process& proc, const Logger& logger, std::string& why);
  // The agent's first start after a bundle update: confirms the update, or
  // puts the previous files back and starts the previous agent.
  StartedAgent startUpdatedAgent(const binaryUpdater& bins, const std::string& binDir, binUpdateJournal update,
                                 const std::string& data, const std::string& hyConf, const Logger& logger);

  void runSession(const std::string& root, const std::string& data, const Logger& logger);

  ShutdownRequest shutdown_;
  // A signed update document had expired: the agent is told, and its start
  // page says that updates are stale.
  bool updatesStale_ = false;
};

// The per-user data folder ({user data base}/Orvane); empty when the
// variables that define the base are unset or empty.
std::string windowsDataDir();

// The browser program's image name ("firefox" with the platform's suffix).
std::string firefoxImageName();

}  // namespace orv::launcher
