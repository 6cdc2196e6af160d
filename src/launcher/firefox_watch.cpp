#include "launcher/firefox_watch.hpp"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "launcher/shutdown.hpp"
#include "platform/program_procs.hpp"

namespace orv::launcher {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Result<bool> isFirefoxRunning(const firefoxSession& session) {
  auto ids = firefoxProcessIDs(session);
  if (!ids) return ids.error();
  return !ids->empty();
}

Result<std::set<int>> firefoxProcessIDs(const firefoxSession& session) {
  return platform::browserSessionProcessIDs(session.program, session.profile);
}

bool waitForFirefoxSession(const firefoxSession& session, std::chrono::milliseconds timeout, const Logger& logger) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto running = isFirefoxRunning(session);
    if (running && *running) return true;
    if (!running) logLine(logger, "firefox detect error: " + running.error().message());
    if (!pauseUnlessShutdown(500ms)) return false;
  }
  return false;
}

void waitForFirefoxExit(const firefoxSession& session, std::chrono::milliseconds quietPeriod, const Logger& logger) {
  std::optional<Clock::time_point> quietSince;
  for (;;) {
    auto running = isFirefoxRunning(session);
    if (!running) {
      logLine(logger, "firefox detect error: " + running.error().message());
      if (!pauseUnlessShutdown(1s)) return;
    } else if (*running) {
      quietSince.reset();
      if (!pauseUnlessShutdown(1s)) return;
    } else {
      if (!quietSince) quietSince = Clock::now();
      if (Clock::now() - *quietSince >= quietPeriod) return;
      if (!pauseUnlessShutdown(500ms)) return;
    }
  }
}

Result<WindowHandle> locateFirefoxWindow(const firefoxSession& session) {
  auto ids = firefoxProcessIDs(session);
  if (!ids) return ids.error();
  if (ids->empty()) return WindowHandle{0};
  return platform::findMainWindow(*ids);
}

Error focusWindow(WindowHandle hwnd) {
  if (hwnd == 0) return Error::make("invalid hwnd");
  return platform::bringWindowToFront(hwnd);
}

bool focusFirefoxWindow(const firefoxSession& session, std::chrono::milliseconds timeout, const Logger& logger,
                        firefoxWindowFocusOps ops) {
  if (!ops.now) ops.now = [] { return Clock::now(); };
  if (!ops.sleep) ops.sleep = [](std::chrono::milliseconds d) { (void)pauseUnlessShutdown(d); };
  if (!ops.locate) ops.locate = locateFirefoxWindow;
  if (!ops.focus) ops.focus = focusWindow;
  const auto deadline = ops.now() + timeout;
  for (;;) {
    if (ops.now() > deadline || shutdownRequested()) return false;
    auto hwnd = ops.locate(session);
    if (!hwnd) {
      logLine(logger, "firefox focus locate error: " + hwnd.error().message());
    } else if (*hwnd != 0) {
      if (Error err = ops.focus(*hwnd)) {
        logLine(logger, "firefox focus error: " + err.message());
      } else {
        logLine(logger, fmt::format("firefox window focused hwnd={}", *hwnd));
        return true;
      }
    }
    ops.sleep(250ms);
  }
}

}  // namespace orv::launcher
