#pragma once
// The agent as the launcher knows it: its image name, its fixed addresses,
// the wait for its listener and the clean-up of agents left over from
// earlier runs (the start and stop themselves are the launcher object's,
// launcher.hpp).
#include <chrono>
#include <functional>
#include <string>

#include "common/error.hpp"

namespace orv::launcher {

inline constexpr const char* agentListenAddr = "127.0.0.1:1081";
inline constexpr const char* agentSocksAddr = "127.0.0.1:1080";

// How long an agent has to end after /disconnect before it is ended by force.
inline constexpr std::chrono::milliseconds kAgentStopGrace{2000};

// Between two looks at the agent's address while it starts: short, since
// the user waits for the browser behind it.
inline constexpr std::chrono::milliseconds kAgentProbePeriod{50};

// The agent's image name: "orv-agent" with the platform's program suffix.
std::string agentImageName();

// Ends, by force and with their child processes, every running process of
// the given image name ("orv-agent" when the name is blank). Nothing to end
// is success.
Error cleanupOrphanAgentProcesses(const std::string& imageName);

}  // namespace orv::launcher
