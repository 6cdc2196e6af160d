#pragma once
// A private display for the window tests, and the few window queries and
// actions they make, so that the tests themselves use no window system
// directly. On X: an Xvfb on a free display number (and, on request, a
// window manager on it); windows are X window ids. On Windows: the desktop
// of the session (under Wine, the X display Wine draws on), whose window
// manager is the system itself; windows are HWND values.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "testkit.hpp"

namespace orv::testkit {

class TestDisplay {
 public:
  TestDisplay();
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  bool ok() const { return ok_; }
  // The display's name (":312"), for the DISPLAY variable (on Windows what
  // DISPLAY already holds, if anything).
  const std::string& display() const { return display_; }
  // Environment entries that point a program at this display.
  std::vector<std::string> environment() const {
    if (display_.empty()) return {};
    return {"DISPLAY=" + display_};
  }

  // Starts a window manager that follows the EWMH conventions (openbox) and
  // waits until it manages the display and offers _NET_ACTIVE_WINDOW; false
  // when it is not installed or did not come up in time. Stopped with the
  // display.
  bool startWindowManager();
  // What the window manager wrote (empty on Windows).
  std::string windowManagerLog() const;

  // The window holding the input focus (0 when unknown).
  unsigned long focusedWindow() const;
  // The window the window manager reports as active (0 when none).
  unsigned long activeWindow() const;
  // The process id a window names (_NET_WM_PID), or 0.
  long windowPid(unsigned long w) const;
  // Whether `w` is `top` or lies inside it.
  bool isWithin(unsigned long w, unsigned long top) const;
  // Raises a window and gives it the input focus directly, as a click on a
  // display without a window manager would.
  void raiseAndFocus(unsigned long w) const;
  // Asks the window manager to activate a window, as a task bar does, and
  // waits (bounded) until it is active; false when it did not become so.
  bool activate(unsigned long w) const;
  // Asks the window manager to minimise a window, as its button does, and
  // waits (bounded) until it is; false when it did not become so.
  bool minimize(unsigned long w) const;
  // Asks a window to close, as its close button does.
  void closeWindow(unsigned long w) const;
  // Saves the whole screen as a PNG (for looking at by hand).
  void screenshot(const std::string& png) const;

 private:
  // Stopped in reverse order: the window manager before its display, both
  // before the folder of their files goes.
  std::unique_ptr<TempDir> home_;
  platform::ProcessGuard proc_;
  platform::ProcessGuard wm_;
  std::string display_;
  bool ok_ = false;
};

#ifdef _WIN32
// A message box this process shows: its caption and text as read from the
// box itself.
struct MessageBoxSeen {
  std::string caption;
  std::string text;
};
// The buttons of a message box a test can press.
enum class MessageBoxButton { yes, no, ok };

// Waits (bounded by `limit`) for a message box of this process whose
// caption is `caption`, reads it and presses `button`, as a user would.
// nullopt when none appeared in time; any box of this process still open
// then is dismissed, so the code that shows it never waits forever. (On X
// the boxes are a program of their own, zenity, tested through a stand-in.)
std::optional<MessageBoxSeen> answerMessageBox(const std::string& caption, MessageBoxButton button,
                                               std::chrono::milliseconds limit);
#endif

}  // namespace orv::testkit
