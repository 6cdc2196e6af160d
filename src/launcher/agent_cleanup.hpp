#pragma once
// Ending agent processes left over from earlier runs, by image name.
#include <functional>
#include <string>

#include "common/error.hpp"

namespace orv::launcher {

// The agent's image name: "orv-agent" with the platform's program suffix.
std::string agentImageName();

// Ends, by force and with their child processes, every running process of
// the given image name ("orv-agent" when the name is blank). Nothing to end
// is success.
Error cleanupOrphanAgentProcesses(const std::string& imageName);

// Process-wide slot through which the launcher ends running agents (the
// bundle updater before it replaces their executables); starts out as
// cleanupOrphanAgentProcesses. Replaced by tests only, on the sequence thread.
extern std::function<Error(const std::string& imageName)> agentProcessCleanupFn;

}  // namespace orv::launcher
