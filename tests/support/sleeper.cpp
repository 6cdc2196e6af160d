// Test program: prints its arguments and selected environment variables,
// optionally starts a copy of itself as a child, then sleeps until killed
// (or exits with a given code).
//   orv-test-sleeper [--exit N] [--spawn-child] [--ignore-term] [--print-env NAME]... [args]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

int main(int argc, char** argv) {
  bool spawnChild = false;
  int exitCode = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) {
      exitCode = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--ignore-term") == 0) {
      // A program that does not answer a polite end.
      signal(SIGTERM, SIG_IGN);
    } else if (std::strcmp(argv[i], "--spawn-child") == 0) {
      spawnChild = true;
    } else if (std::strcmp(argv[i], "--print-env") == 0 && i + 1 < argc) {
      const char* v = std::getenv(argv[++i]);
      std::printf("env %s=%s\n", argv[i], v ? v : "<unset>");
    } else {
      std::printf("arg %s\n", argv[i]);
    }
  }
  std::fprintf(stderr, "sleeper on stderr\n");
  std::fflush(stdout);
  if (exitCode >= 0) return exitCode;
  if (spawnChild && fork() == 0) {
    // The child has the same executable and sleeps too.
    execl("/proc/self/exe", argv[0], static_cast<char*>(nullptr));
    _exit(127);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
