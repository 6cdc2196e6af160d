/*
 * Follows a browser session by polling for the processes that belong to its program and profile.
 * The waits and the window lookup read that set afresh each time, so a browser that comes back
 * under new process ids still counts as the same session. A failed lookup is kept apart from an
 * empty set: the waits log it and poll again instead of taking it for an exit. Pauses go through
 * the shutdown request, so an end of the run cuts them short.
 */
#include "launcher/firefox_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "platform/process.hpp"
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

bool waitForFirefoxSession(const firefoxSession& session, std::chrono::milliseconds timeout, const Logger& logger,
                           const ShutdownRequest& stop) {
  const auto deadline = Clock::now() + timeout;
  // The time is tested before each look, so a zero timeout returns false without looking at all.
  while (Clock::now() < deadline) {
    auto running = isFirefoxRunning(session);
    if (running && *running) return true;
    if (!running) logLine(logger, "firefox detect error: " + running.error().message());
    if (!stop.pauseUnlessShutdown(500ms)) return false;
  }
  return false;
}

void waitForFirefoxExit(const firefoxSession& session, std::chrono::milliseconds quietPeriod, const Logger& logger,
                        const ShutdownRequest& stop) {
  // Start of the current stretch without a browser process; empty while one runs.
  std::optional<Clock::time_point> quietSince;
  for (;;) {
    auto running = isFirefoxRunning(session);
    // A failed look leaves quietSince as it is. With a quiet period of 3 s, an empty look at 0 s,
    // an error at 1 s and an empty look at 3 s end the wait.
    if (!running) {
      logLine(logger, "firefox detect error: " + running.error().message());
      if (!stop.pauseUnlessShutdown(1s)) return;
    } else if (*running) {
      quietSince.reset();
      if (!stop.pauseUnlessShutdown(1s)) return;
    } else {
      if (!quietSince) quietSince = Clock::now();
      if (Clock::now() - *quietSince >= quietPeriod) return;
      if (!stop.pauseUnlessShutdown(500ms)) return;
    }
  }
}

Result<WindowHandle> locateFirefoxWindow(const firefoxSession& session) {
  auto ids = firefoxProcessIDs(session);
  if (!ids) return ids.error();
  if (ids->empty()) return WindowHandle{0};
  return platform::findMainWindow(*ids);
}

namespace {

std::chrono::milliseconds sessionBusyTime(const firefoxSession& session) {
  std::chrono::milliseconds used{0};
  if (auto ids = firefoxProcessIDs(session)) {
    // A process whose time cannot be read adds 0, so the sum can also fall between two calls; the
    // focus loop reacts only to growth.
    for (int pid : *ids) used += platform::processorTime(pid).value_or(std::chrono::milliseconds{0});
  }
  return used;
}

}  // namespace

Error focusWindow(WindowHandle hwnd) {
  if (hwnd == 0) return Error::make("invalid hwnd");
  return platform::bringWindowToFront(hwnd);
}

WindowFocus::WindowFocus(Logger logger, const ShutdownRequest& stop) : logger_(std::move(logger)), stop_(stop) {
  ops.now = [] { return Clock::now(); };
  // The pause keeps a reference to the shutdown request, which must therefore outlive this object.
  ops.sleep = [&stop](std::chrono::milliseconds d) { (void)stop.pauseUnlessShutdown(d); };
  ops.locate = locateFirefoxWindow;
  ops.focus = focusWindow;
  ops.busyTime = sessionBusyTime;
}

bool WindowFocus::focusFirefoxWindow(const firefoxSession& session, std::chrono::milliseconds timeout) {
  const auto start = ops.now();
  const auto limit = start + std::max<std::chrono::steady_clock::duration>(timeout, kFocusStartLimit);
  auto deadline = start + timeout;
  auto lastAttempt = start;
  std::optional<std::chrono::milliseconds> lastBusy;
  for (;;) {
    if (ops.now() > deadline || stop_.shutdownRequested()) return false;
    auto hwnd = ops.locate(session);
    if (hwnd && *hwnd == 0) {
      // No window yet: while the browser works on its start, the time since
      // the last attempt is not counted.
      const auto busy = ops.busyTime(session);
      const auto at = ops.now();
      // The first look without a window only sets the baseline. With a 5 s timeout and looks at 0
      // s and 0.25 s, a busy time that grew from 100 to 180 ms moves the deadline to 5.25 s.
      if (lastBusy && busy > *lastBusy) deadline = std::min(limit, deadline + (at - lastAttempt));
      lastBusy = busy;
      lastAttempt = at;
    } else {
      // A found window or a failed lookup breaks the comparison, so growth is measured only
      // between two successive looks without a window.
      lastBusy.reset();
    }
    if (!hwnd) {
      logLine(logger_, "firefox focus locate error: " + hwnd.error().message());
    } else if (*hwnd != 0) {
      if (Error err = ops.focus(*hwnd)) {
        logLine(logger_, "firefox focus error: " + err.message());
      } else {
        logLine(logger_, fmt::format("firefox window focused hwnd={}", *hwnd));
        return true;
      }
    }
    ops.sleep(250ms);
  }
}

}  // namespace orv::launcher
