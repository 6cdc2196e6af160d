#include <pthread.h>
#include <signal.h>

#include "platform/signals.hpp"

namespace orv::platform {
namespace {
sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The terminal closed: ended like a termination.
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void installShutdownSignals() {
  // Blocked here, inherited by every thread started later, and taken one at
  // a time by sigwait; a second pending notification waits in the kernel.
  const sigset_t set = shutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

std::string waitForShutdownSignal() {
  const sigset_t set = shutdownSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig == SIGINT ? "interrupt" : "terminated";
}

}  // namespace orv::platform
