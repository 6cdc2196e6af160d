#pragma once
// The agent program's start sequence, apart from main() so tests can run it.
#include <string>
#include <vector>

namespace orv::agent {

// Runs the program for its arguments (without the program name): the
// native-messaging host for a first argument "--nmhost", else the HTTP
// agent. Returns the exit status.
int runAgentProgram(const std::vector<std::string>& args);

}  // namespace orv::agent
