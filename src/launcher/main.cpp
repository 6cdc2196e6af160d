// orv-launcher: prepares the data folder and profile, updates, starts the
// agent and the browser, and stops the agent when the browser session ends.
#include <string>

#include "launcher/launcher.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/signals.hpp"
#include "platform/stdio.hpp"

int main() {
  orv::platform::setBinaryStdio();
  // Before any thread starts, so that every thread leaves these
  // notifications to the run's watcher.
  orv::platform::installShutdownSignals();
  const std::string exe = orv::platform::executablePath();
  if (exe.empty()) return 0;
  orv::launcher::Launcher().run(orv::platform::parentPath(exe));
  return 0;
}
