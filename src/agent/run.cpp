#include "agent/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "agent/api.hpp"
#include "agent/native_messaging.hpp"
#include "agent/social/social.hpp"
#include "common/log.hpp"
#include "platform/signals.hpp"

namespace orv::agent {
namespace {

// Waits on its own thread for the first interrupt or termination and ends
// the process in order: the account environments end (their browsers, child
// agents and tunnels), the main tunnel stops, and only then does the process
// end. It ends with the process (never joined); the server keeps its
// thread, so nothing this thread uses is destroyed under it.
void installShutdownCleanup(Agent& agent, social::SocialManager* environments) {
  platform::installShutdownSignals();
  std::thread([&agent, environments] {
    const std::string name = platform::waitForShutdownSignal();
    logf("received {}, stopping hysteria and exiting", name);
    if (environments != nullptr) {
      const size_t ended = environments->endForShutdown();
      if (ended > 0) logf("social: ended {} account environments", ended);
    }
    agent.tunnel.stop();
    std::fflush(nullptr);
    // Requests may still be in flight on other threads: end without running
    // static destructors under them.
    std::_Exit(0);
  }).detach();
}

int runHttpAgent() {
  // A caller that goes away before its reply (a /connect outlives its
  // caller) must not end the agent when the reply is written.
  platform::ignoreBrokenPipe();
  Agent agent;
  agent.settings = loadSettings();

  auto server = newAgentServer();
  registerTunnelRoutes(agent, *server);
  // The account environments belong to a main instance only; they live as
  // long as this function serves.
  std::unique_ptr<social::SocialManager> environments;
  if (!agent.settings.isChild) {
    environments = std::make_unique<social::SocialManager>(environmentHost(agent));
    environments->registerRoutes(*server);
  }
  installShutdownCleanup(agent, environments.get());

  auto bound = bindAgentServer(agent, *server);
  if (!bound) {
    logf("{}", bound.error().message());
    return 1;
  }
  clearLeftoversOfEarlierRun(agent);
  // A tunnel program its watch started again may have come up on another
  // exit: look at once rather than at the end of the interval.
  agent.tunnel.ops.afterRestart = [&agent] { agent.exitGuard.checkSoon(); };
  // A new tunnel's exit is looked at before the browser's port opens.
  if (agent.settings.exitPinning) {
    agent.tunnel.ops.vetExit = [&agent](const std::string& order, const std::string& server,
                                        const std::string& checkSocks) {
      return agent.exitGuard.vet(order, server, checkSocks);
    };
  }
  agent.exitGuard.startWatch();
  if (environments) environments->clearLeftoversOfEarlierRun();
  std::string shown = agent.settings.listenAddr;
  if (shown.size() >= 2 && shown.compare(shown.size() - 2, 2, ":0") == 0) {
    // A free port was asked for: say which one.
    shown = shown.substr(0, shown.size() - 1) + std::to_string(*bound);
  }
  logf("orv-agent on http://{} (socks={} hysteria={})", shown, agent.settings.socksAddr, agent.settings.hysteria);
  server->run();
  return 1;
}

}  // namespace

social::EnvironmentHost environmentHost(Agent& agent) {
  social::EnvironmentHost host;
  host.dataDir = agent.settings.dataDir;
  host.binDir = agent.settings.exeDir;
  if (!agent.settings.listenAddr.empty()) host.listenAddr = agent.settings.listenAddr;
  host.mainTunnel = [&agent](const std::string& orderNo) { return agent.tunnel.socksPortFor(orderNo); };
  host.detectEgress = [&agent](const std::string& socks) { return agent.ops.detectEgress(socks); };
  host.mainExit = [&agent](ExitAction action) { return exitAction(agent, action); };
  host.pageToken = agent.pageToken;
  host.childAgentEnv = exitSettingsEnv(agent.settings);
  return host;
}

int runAgentProgram(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "--nmhost") {
    runNativeMessagingHost(std::cin, std::cout);
    return 0;
  }
  return runHttpAgent();
}

}  // namespace orv::agent
