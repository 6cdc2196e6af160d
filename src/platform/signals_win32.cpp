#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/signals.hpp"

namespace orv::platform {
namespace {
std::mutex mu;
std::condition_variable cv;
int pending = 0;  // 2 interrupt, 15 terminated

BOOL WINAPI onConsoleEvent(DWORD type) {
  int sig = 0;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: sig = 2; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: sig = 15; break;
    default: return FALSE;
  }
  {
    std::lock_guard lock(mu);
    if (pending == 0) pending = sig;
  }
  cv.notify_all();
  if (sig == 15) {
    // The system ends the process when this handler returns: hold it until
    // the clean-up has ended the process itself.
    Sleep(INFINITE);
  }
  return TRUE;
}
}  // namespace

void installShutdownSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void ignoreBrokenPipe() {}  // no such signal: a failed send is an error

std::string waitForShutdownSignal() {
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return pending != 0; });
  return pending == 2 ? "interrupt" : "terminated";
}

std::optional<std::string> waitForShutdownSignal(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, timeout, [] { return pending != 0; })) return std::nullopt;
  return pending == 2 ? "interrupt" : "terminated";
}

}  // namespace orv::platform
