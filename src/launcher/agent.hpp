#pragma once
// Running the launcher's one agent for the length of a browser session:
// clearing a stale listener, starting it hidden with its settings in the
// environment, waiting for its address, and stopping it politely, then by
// force.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/log.hpp"
#include "platform/process.hpp"

namespace orv::launcher {

inline constexpr const char* agentListenAddr = "127.0.0.1:1081";
inline constexpr const char* agentSocksAddr = "127.0.0.1:1080";

// A started agent, or nothing.
using agentCommand = std::optional<platform::Process>;

// Process-wide slots through which startAgent reaches the outside world;
// each starts out as its default. Replaced by tests only, on the sequence
// thread. (The clean-up slot agentProcessCleanupFn is in agent_cleanup.hpp.)
// Program path and arguments -> a command ready to be configured and started.
extern std::function<platform::ProcessSpec(const std::string& program, const std::vector<std::string>& args)>
    commandFactory;
// Address, time limit -> whether the address accepted a connection in time.
extern std::function<bool(const std::string& addr, std::chrono::milliseconds timeout)> portListeningFunc;

// True as soon as a TCP connection to `addr` succeeds within `timeout`
// (one attempt whenever the timeout is positive; 300 ms per attempt, 250 ms
// between attempts; monotonic clock).
bool waitForPort(const std::string& addr, std::chrono::milliseconds timeout);

// One connection attempt: address, connect time limit -> whether it succeeded.
using portDial = std::function<bool(const std::string& addr, std::chrono::milliseconds limit)>;
// waitForPort with its connection attempts made through `dial`.
bool waitForPort(const std::string& addr, std::chrono::milliseconds timeout, const portDial& dial);

// Starts the agent at `agent` for the data folder and tunnel configuration
// given, its output appended to the launcher log. Returns the running agent
// only when it is running and its address accepted connections in time.
agentCommand startAgent(const std::string& agent, const std::string& dataDir, const std::string& hyConf,
                        const Logger& logger);

// Stops an agent from startAgent: POST /disconnect, then a forced end when
// it has not ended 2 s later. Returns only once the process has ended;
// nothing happens for an empty command.
void stopAgent(agentCommand& cmd);

// `base` with `added` NAME=VALUE entries appended; an added entry replaces an
// inherited one of the same name (names compared without regard to case).
std::vector<std::string> withEnvironment(const std::vector<std::string>& base,
                                         const std::vector<std::string>& added);

}  // namespace orv::launcher
