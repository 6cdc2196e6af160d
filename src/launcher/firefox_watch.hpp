#pragma once
// Following the browser session by the running processes of the bundle's
// own browser program on the bundle's profile (not only the one the launcher
// started), and bringing its main window to the foreground once after the
// start.
#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "common/error.hpp"
#include "launcher/log.hpp"
#include "launcher/shutdown.hpp"
#include "platform/window_focus.hpp"

namespace orv::launcher {

using WindowHandle = platform::WindowHandle;

// The browser session: the browser program and the profile folder it runs
// on. Its processes are platform::browserSessionProcessIDs: on Windows every
// process of the program (the bundle's own), elsewhere the one that holds
// the profile, since the program there may be the system's browser, which
// the user's own sessions share.
struct firefoxSession {
  std::string program;
  std::string profile;
};

// Whether at least one process of the session runs.
Result<bool> isFirefoxRunning(const firefoxSession& session);

// Every running process of the session.
Result<std::set<int>> firefoxProcessIDs(const firefoxSession& session);

// Polls every 500 ms until a browser process runs (true) or `timeout` has
// passed (false). Detection errors are logged and polling goes on. An end
// of the run asked for meanwhile through `stop` ends every wait here early.
bool waitForFirefoxSession(const firefoxSession& session, std::chrono::milliseconds timeout, const Logger& logger,
                           const ShutdownRequest& stop);

// Returns once no browser process has been seen for `quietPeriod`; checks
// every 500 ms while none is seen and every second while one runs. No upper
// limit besides an end of the run through `stop`; detection errors are
// logged and the wait goes on.
void waitForFirefoxExit(const firefoxSession& session, std::chrono::milliseconds quietPeriod, const Logger& logger,
                        const ShutdownRequest& stop);

// The session's main window, 0 when it has none yet.
Result<WindowHandle> locateFirefoxWindow(const firefoxSession& session);

// Restores the window and brings it to the foreground; 0 is "invalid hwnd".
Error focusWindow(WindowHandle hwnd);

// The longest a focus waits for a browser that is still at work on its
// start.
inline constexpr std::chrono::seconds kFocusStartLimit{60};

// Brings the session's main window to the foreground once after the start,
// for the length of one run (its log and its end request).
class WindowFocus {
 public:
  // What the focus reaches the outside through. Each member starts as its
  // default when the object is made; tests replace them through the object
  // before use.
  struct Ops {
    // Default: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Default: a pause that an end of the run cuts short.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Default: locateFirefoxWindow.
    std::function<Result<WindowHandle>(const firefoxSession& session)> locate;
    // Default: focusWindow.
    std::function<Error(WindowHandle hwnd)> focus;
    // Default: the processor time of the session's processes.
    std::function<std::chrono::milliseconds(const firefoxSession& session)> busyTime;
  };

  WindowFocus(Logger logger, const ShutdownRequest& stop);

  Ops ops;

  // Tries every 250 ms until the session's window was focused (true) or
  // `timeout` has passed (false); at least one attempt. Time in which the
  // session has no window yet while its browser is at work (its processor
  // time grows: a start that builds caches, a busy machine) does not count
  // against `timeout`, up to kFocusStartLimit in all; an idle browser with
  // no main window (a dialog waiting for the user) gives up after `timeout`.
  // An end of the run asked for through the end request ends it early
  // (false).
  bool focusFirefoxWindow(const firefoxSession& session, std::chrono::milliseconds timeout);

 private:
  Logger logger_;
  const ShutdownRequest& stop_;
};

}  // namespace orv::launcher
