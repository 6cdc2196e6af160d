// Test program: prints its arguments and selected environment variables,
// optionally starts a copy of itself as a child, then sleeps until ended
// (or exits with a given code).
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

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/stdio.hpp"

int main(int argc, char** argv) {
  orv::platform::setBinaryStdio();
  bool spawnChild = false;
  bool echoStdin = false;
  int exitCode = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) {
      exitCode = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--ignore-term") == 0) {
      // A program that does not answer a polite end: that is the point here.
      std::signal(SIGTERM, SIG_IGN);
    } else if (std::strcmp(argv[i], "--spawn-child") == 0) {
      spawnChild = true;
    } else if (std::strcmp(argv[i], "--print-env") == 0 && i + 1 < argc) {
      const char* v = std::getenv(argv[++i]);
      std::printf("env %s=%s\n", argv[i], v ? v : "<unset>");
    } else if (std::strcmp(argv[i], "--print-parent") == 0) {
      std::printf("parent %d\n", orv::platform::parentProcessId());
    } else if (std::strcmp(argv[i], "--echo-stdin") == 0) {
      echoStdin = true;
    } else {
      std::printf("arg %s\n", argv[i]);
    }
  }
  if (echoStdin) {
    const std::string in((std::istreambuf_iterator<char>(std::cin)), {});
    std::printf("stdin %s\n", in.c_str());
  }
  std::fprintf(stderr, "sleeper on stderr\n");
  std::fflush(stdout);
  if (exitCode >= 0) return exitCode;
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
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
