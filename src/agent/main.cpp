#include <string>
#include <vector>

#include "agent/run.hpp"
#include "platform/stdio.hpp"

int main(int argc, char** argv) {
  orv::platform::setBinaryStdio();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orv::agent::runAgentProgram(args);
}
