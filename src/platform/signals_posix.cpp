#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "platform/signals.hpp"

namespace orv::platform {
namespace {
sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The terminal was closed: the same as being asked to end.
  sigaddset(&set, SIGHUP);
  return set;
}

std::string nameOf(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }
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
  return nameOf(sig);
}

std::optional<std::string> waitForShutdownSignal(std::chrono::milliseconds timeout) {
  const sigset_t set = shutdownSet();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
    const int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return nameOf(sig);
    if (errno == EAGAIN) return std::nullopt;
    // EINTR: another signal's handler ran; wait for what is left.
  }
}

}  // namespace orv::platform
