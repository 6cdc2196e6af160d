#include "launcher/agent_cleanup.hpp"

#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace orv::launcher {

std::string agentImageName() { return "orv-agent" + std::string(platform::kExeSuffix); }

Error cleanupOrphanAgentProcesses(const std::string& imageName) {
  // A blank name means the agent; any other name is used exactly as given.
  const std::string name = trimSpace(imageName).empty() ? agentImageName() : imageName;
  return platform::killByImageName(name);
}

std::function<Error(const std::string& imageName)> agentProcessCleanupFn = cleanupOrphanAgentProcesses;

}  // namespace orv::launcher
