/*
 * Calls setBinaryStdio before anything else, then passes the arguments without the program name to
 * runAgentProgram, whose result becomes the exit code.
 */
#include <string>
#include <vector>

#include "agent/run.hpp"
#include "platform/env.hpp"
#include "platform/stdio.hpp"

int main(int argc, char** argv) {
  orv::platform::setBinaryStdio();
  std::vector<std::string> args = orv::platform::commandLineArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  return orv::agent::runAgentProgram(args);
}
