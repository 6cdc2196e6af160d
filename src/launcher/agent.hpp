#pragma once
// The agent as the launcher knows it: its image name, its fixed addresses,
// the wait for its listener and the clean-up of agents left over from
// earlier runs (the start and stop themselves are the launcher object's,
// launcher.hpp).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orv::launcher {

inline constexpr const char* agentListenAddr = "127.0.0.1:1081";
// The agent's start page (the template profile's home page too): the first
// tab shows the exit the browser's pages leave through.
inline constexpr const char* agentStartPage = "http://127.0.0.1:1081/";
inline constexpr const char* agentSocksAddr = "127.0.0.1:1080";

// How long an agent has to end after /disconnect before it is ended by force.
inline constexpr std::chrono::milliseconds kAgentStopGrace{2000};

// How long a started agent has to open its address.
inline constexpr std::chrono::milliseconds kAgentStartWindow{8000};

// How long the first start of an updated agent must keep answering /status
// before the update is confirmed and the previous files are removed.
inline constexpr std::chrono::milliseconds kAgentHealthWindow{10000};
// Between two looks at its /status in that window.
inline constexpr std::chrono::milliseconds kAgentHealthPeriod{500};

// The health window: ORV_BIN_HEALTH_WINDOW_MS (a positive number of
// milliseconds; tests shorten it) when set, else kAgentHealthWindow.
std::chrono::milliseconds agentHealthWindow();

// Whether the agent's GET /status answers as an agent does: 200 with a JSON
// object whose "ok" is true. The error says what came instead.
Error agentStatusAnswers();

// How a start of the agent ended. Only `running` leaves an agent behind.
enum class AgentStart {
  running,       // it accepts connections on its address
  missing,       // no program file
  notStarted,    // the system could not start it
  exited,        // it ended before (or instead of) opening its address
  notListening,  // its address did not open within the start window
  addressTaken,  // a stranger keeps the address, so the agent cannot have it
};

std::string_view agentStartText(AgentStart s);

// Between two looks at the agent's address while it starts: short, since
// the user waits for the browser behind it.
inline constexpr std::chrono::milliseconds kAgentProbePeriod{50};

// The longest single probe while the agent starts: how soon an agent that
// ended at once is noticed.
inline constexpr std::chrono::milliseconds kAgentExitLookPeriod{250};

// The agent's image name: "orv-agent" with the platform's program suffix.
std::string agentImageName();

// Ends, by force and with their child processes, every running process of
// the given image name ("orv-agent" when the name is blank). Nothing to end
// is success.
Error cleanupOrphanAgentProcesses(const std::string& imageName);

}  // namespace orv::launcher
