// Test program standing in for the browser: records its arguments and its
// environment, then stays alive until it is ended.
//   Record: $ORV_FAKE_BROWSER_RECORD_DIR/browser-<pid>.json, written whole
//   (temporary file, then rename) so a reader never sees half of it:
//   {"pid": N, "args": [...], "env": ["NAME=VALUE", ...]}
//   ORV_FAKE_BROWSER_EXIT=<code>: exit with that code right after recording.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "browser_record.hpp"
#include "platform/stdio.hpp"

int main(int argc, char** argv) {
  orv::platform::setBinaryStdio();
  // The folder through the platform layer: the C runtime's getenv gives it
  // in the ANSI code page on Windows.
  if (const std::string dir = orv::platform::getEnv("ORV_FAKE_BROWSER_RECORD_DIR"); !dir.empty()) {
    orv::testing::writeBrowserRecord(dir, orv::platform::commandLineArguments(argc, argv));
  }
  if (const char* code = std::getenv("ORV_FAKE_BROWSER_EXIT"); code != nullptr && *code != '\0') {
    return std::atoi(code);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
