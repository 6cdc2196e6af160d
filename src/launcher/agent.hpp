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

// True as soon as a TCP connection to `addr` succeeds within `timeout`
// (one attempt whenever the timeout is positive; 300 ms per attempt, 250 ms
// between attempts; monotonic clock).
bool waitForPort(const std::string& addr, std::chrono::milliseconds timeout);

// One connection attempt: address, connect time limit -> whether it succeeded.
using portDial = std::function<bool(const std::string& addr, std::chrono::milliseconds limit)>;
// waitForPort with its connection attempts made through `dial`.
bool waitForPort(const std::string& addr, std::chrono::milliseconds timeout, const portDial& dial);

// The agent's image name: "orv-agent" with the platform's program suffix.
std::string agentImageName();

// Ends, by force and with their child processes, every running process of
// the given image name ("orv-agent" when the name is blank). Nothing to end
// is success.
Error cleanupOrphanAgentProcesses(const std::string& imageName);

}  // namespace orv::launcher
