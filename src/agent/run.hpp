#pragma once
// The agent program's start sequence, apart from main() so tests can run it.
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/social/host.hpp"

namespace orv::agent {

// What the account environments of the main instance `agent` take from it:
// its data and program folders, its API address, its tunnel's port for an
// order and its egress detection. `agent` outlives the environments.
social::EnvironmentHost environmentHost(Agent& agent);

// Runs the program for its arguments (without the program name): the
// native-messaging host for a first argument "--nmhost", else the HTTP
// agent. Returns the exit status.
int runAgentProgram(const std::vector<std::string>& args);

}  // namespace orv::agent
