// Test program: prints its arguments and selected environment variables,
// optionally starts a copy of itself as a child, then sleeps until ended
// (or exits with a given code, leaving the child running).
//   orv-test-sleeper [--exit N] [--spawn-child] [--ignore-term] [--print-env NAME]...
//                    [--print-parent] [--echo-stdin] [args]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/stdio.hpp"

int main(int argc, char** argv) {
  orv::platform::setBinaryStdio();
  const std::vector<std::string> args = orv::platform::commandLineArguments(argc, argv);
  const auto arg = [&](size_t i) { return args[i].c_str(); };
  bool spawnChild = false;
  bool echoStdin = false;
  int exitCode = -1;
  for (size_t i = 1; i < args.size(); ++i) {
    if (std::strcmp(arg(i), "--exit") == 0 && i + 1 < args.size()) {
      exitCode = std::atoi(arg(++i));
    } else if (std::strcmp(arg(i), "--ignore-term") == 0) {
      // A program that does not answer a polite end: that is the point here.
      std::signal(SIGTERM, SIG_IGN);
    } else if (std::strcmp(arg(i), "--spawn-child") == 0) {
      spawnChild = true;
    } else if (std::strcmp(arg(i), "--print-env") == 0 && i + 1 < args.size()) {
      const char* v = std::getenv(arg(++i));
      std::printf("env %s=%s\n", arg(i), v ? v : "<unset>");
    } else if (std::strcmp(arg(i), "--print-parent") == 0) {
      std::printf("parent %d\n", orv::platform::parentProcessId());
    } else if (std::strcmp(arg(i), "--echo-stdin") == 0) {
      echoStdin = true;
    } else {
      std::printf("arg %s\n", arg(i));
    }
  }
  if (echoStdin) {
    const std::string in((std::istreambuf_iterator<char>(std::cin)), {});
    std::printf("stdin %s\n", in.c_str());
  }
  std::fprintf(stderr, "sleeper on stderr\n");
  std::fflush(stdout);
  if (spawnChild) {
    // The child runs the same program file and sleeps too; it is left
    // running on purpose (ending whole trees is what the test checks).
    orv::platform::ProcessSpec spec;
    spec.program = orv::platform::executablePath();
    auto child = orv::platform::Process::start(spec);
    if (!child) {
      std::fprintf(stderr, "%s\n", child.error().message().c_str());
      return 127;
    }
  }
  // With --spawn-child too: the child keeps the streams it was given.
  if (exitCode >= 0) return exitCode;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
