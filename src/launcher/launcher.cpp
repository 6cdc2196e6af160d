#include "launcher/launcher.hpp"

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <optional>
#include <thread>

#include "launcher/agent.hpp"
#include "launcher/files.hpp"
#include "launcher/firefox_watch.hpp"
#include "launcher/profile.hpp"
#include "platform/env.hpp"
#include "platform/filecopy.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"
#include "platform/user_dirs.hpp"

namespace orv::launcher {

using namespace std::chrono_literals;
using platform::joinPath;

namespace {

// Waits in the background for the browser process the launcher started and
// reaps it. The session is followed through its processes on the profile
// (firefox_watch.hpp), so nothing here is looked at. A browser still running when the
// launcher ends is the user's and stays; the waiter is then left to the end
// of the launcher process.
class firstBrowserReaper {
 public:
  explicit firstBrowserReaper(platform::Process p) : proc_(std::make_shared<platform::Process>(std::move(p))) {
    thread_ = std::thread([proc = proc_] { (void)proc->wait(); });
  }
  ~firstBrowserReaper() {
    if (proc_->tryWait()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  firstBrowserReaper(const firstBrowserReaper&) = delete;
  firstBrowserReaper& operator=(const firstBrowserReaper&) = delete;

 private:
  std::shared_ptr<platform::Process> proc_;
  std::thread thread_;
};

}  // namespace

Launcher::Launcher() {
  ops.commandFactory = platform::commandFor;
  ops.portListeningFunc = [](const std::string& addr, std::chrono::milliseconds timeout) {
    return platform::waitForPort(addr, timeout, platform::tcpAccepts, kAgentProbePeriod);
  };
  ops.agentProcessCleanupFn = cleanupOrphanAgentProcesses;
}

extensionUpdater Launcher::extensionUpdaterFor(Logger logger, UpdateTrust trust) const {
  extensionUpdater u = newExtensionUpdater(std::move(logger));
  u.client->ops.keepGoing = [this] { return !shutdown_.shutdownRequested(); };
  u.trust = std::move(trust);
  return u;
}

binaryUpdater Launcher::binaryUpdaterFor(Logger logger, std::string agentImageName, UpdateTrust trust) const {
  binaryUpdater u = newBinaryUpdater(std::move(logger));
  u.client->ops.keepGoing = [this] { return !shutdown_.shutdownRequested(); };
  u.trust = std::move(trust);
  u.agentImage = std::move(agentImageName);
  u.ops.stopRunning = [this](const std::string& name) {
    return ops.agentProcessCleanupFn ? ops.agentProcessCleanupFn(name) : Error{};
  };
  return u;
}

Launcher::StartedAgent Launcher::startUpdatedAgent(const binaryUpdater& bins, const std::string& binDir,
                                                   binUpdateJournal update, const std::string& data,
                                                   const std::string& hyConf, const Logger& logger) {
  const std::string agentPath = joinPath(binDir, bins.agentImage);
  StartedAgent started = startAgentChecked(agentPath, data, hyConf, logger);
  std::string why;
  switch (started.outcome) {
    case AgentStart::running:
      // Listening is not yet healthy: an agent that binds and dies would be
      // confirmed, and would die at every later start with no way back.
      switch (awaitHealthy(*started.guard, logger, why)) {
        case Health::healthy:
          bins.confirm(binDir, update);
          return started;
        case Health::interrupted:
          return started;  // the check is done again at the next start
        case Health::failed:
          break;
      }
      stopAgent(started.guard);
      break;
    case AgentStart::addressTaken:
      // Says nothing about the new agent: checked again at the next start.
      logLine(logger, "bin update: version " + update.to + " not checked: the agent's address is taken");
      return started;
    case AgentStart::missing:
    case AgentStart::notStarted:
    case AgentStart::exited:
    case AgentStart::notListening:
      break;
  }
  if (shutdown_.shutdownRequested()) return started;  // the check is done again at the next start
  if (why.empty()) why = std::string(agentStartText(started.outcome));
  bins.rollBackFailed(binDir, std::move(update), why);
  return startAgentChecked(agentPath, data, hyConf, logger);
}

void Launcher::runSession(const std::string& root, const std::string& data, const Logger& logger) {
  const std::string ff = joinPath(joinPath(root, "browser"), firefoxImageName());
  if (!platform::pathExists(ff)) {
    logLine(logger, firefoxImageName() + " missing");
    return;
  }
  // Without its proxy settings the browser's pages would leave directly.
  if (Error err = checkProxySettingsInPlace(joinPath(root, "profile"), joinPath(data, "profile"))) {
    logLine(logger, "firefox not started: " + err.message());
    return;
  }
  platform::ProcessSpec spec;
  spec.program = ff;
  const firefoxSession session{ff, joinPath(data, "profile")};
  spec.args = {"-no-remote", "-profile", session.profile, agentStartPage};
  spec.env = platform::withEnvironment(platform::environment(), {"TZ=UTC", "MOZ_REQUESTED_LOCALES=zh-CN"});
  spec.in = platform::Stdio::null;
  spec.out = platform::Stdio::inherit;
  spec.err = platform::Stdio::inherit;
  spec.hidden = true;
  auto started = platform::Process::start(spec);
  if (!started) {
    logLine(logger, "failed to start firefox: " + started.error().message());
    return;
  }
  logLine(logger, fmt::format("started firefox pid={}", started->pid()));
  firstBrowserReaper reaper(std::move(started.value()));

  // An interrupt or termination ends each wait early; the caller then stops
  // the agent as on every other way out.
  if (!waitForFirefoxSession(session, 10s, logger, shutdown_)) {
    if (!shutdown_.shutdownRequested()) logLine(logger, "firefox session never appeared");
    return;
  }
  logLine(logger, "firefox session detected");
  if (!WindowFocus(logger, shutdown_).focusFirefoxWindow(session, 5s) && !shutdown_.shutdownRequested()) {
    logLine(logger, "firefox window was not brought to foreground");
  }
  if (shutdown_.shutdownRequested()) return;
  waitForFirefoxExit(session, 3s, logger, shutdown_);
  if (!shutdown_.shutdownRequested()) logLine(logger, "firefox session ended");
}

std::string windowsDataDir() {
  const std::string base = platform::userDataBase();
  if (base.empty()) return {};
  return joinPath(base, "Orvane");
}

std::string firefoxImageName() { return "firefox" + std::string(platform::kExeSuffix); }

void Launcher::run(const std::string& root) {
  const std::string data = windowsDataDir();
  if (data.empty()) return;
  {
    // A failure shows up as a log that cannot be opened.
    (void)platform::makeDirs(data, 0755);
  }
  Logger logger = openLog(joinPath(data, "launcher.log"));
  logLine(logger, "launcher start");
  std::optional<shutdownWatcher> watcher(std::in_place, logger, shutdown_);

  // The keys update documents must be signed by: the release's own and
  // those in the program folder's update-keys.pub.
  const UpdateTrust trust = loadUpdateTrust(root);
  const extensionUpdater updater = extensionUpdaterFor(logger, trust);
  if (Error err = prepareProfile(joinPath(root, "profile"), joinPath(data, "profile"), logger, updater)) {
    logLine(logger, "failed to prepare mutable profile: " + err.message());
    if (err.is(errStaleDocument)) updatesStale_ = true;
  }
  const std::string hyDst = joinPath(data, "hysteria.yaml");
  const std::string binDir = joinPath(root, "bin");
  const std::string agentPath = joinPath(binDir, agentImageName());
  // What a killed run left in "bin" is settled before anything else looks at it.
  const binaryUpdater bins = binaryUpdaterFor(logger, agentImageName(), trust);
  std::optional<binUpdateJournal> unchecked = bins.finishInterrupted(binDir);
  if (!shutdown_.shutdownRequested()) {
    copyIfMissing(joinPath(root, "hysteria.yaml"), hyDst);
    // An update whose agent has not started yet is checked before another is applied.
    if (!unchecked) {
      if (bins.checkAndUpdate(binDir).is(errStaleDocument)) updatesStale_ = true;
      if (auto j = readBinJournal(binDir); j && *j && (*j)->stage == BinUpdateStage::awaitingCheck) unchecked = **j;
    }
  }

  watcher->enterSupervision();
  if (shutdown_.shutdownRequested()) {
    // Asked to end while preparing: nothing was started.
    watcher.reset();
    (void)logger->close();
    return;
  }
  platform::ProcessGuard agent = unchecked ? startUpdatedAgent(bins, binDir, *unchecked, data, hyDst, logger).guard
                                           : startAgent(agentPath, data, hyDst, logger);
  if (!shutdown_.shutdownRequested()) runSession(root, data, logger);
  stopAgent(agent);
  watcher.reset();
  (void)logger->close();
}

}  // namespace orv::launcher
