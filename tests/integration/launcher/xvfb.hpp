#pragma once
// A private X server for the window tests, and the few X queries they make.
// Xlib's macros clash with GoogleTest, so they stay in xvfb.cpp.
#include <string>

#include "platform/process.hpp"

namespace orv::launcher::testing {

// An Xvfb on a free display number, stopped on every way out.
class Xvfb {
 public:
  Xvfb();
  const std::string& display() const { return display_; }
  bool ok() const { return !display_.empty(); }

  // The window holding the input focus (0 when unknown).
  unsigned long focusedWindow() const;
  // The _NET_WM_PID of a window, or 0.
  long windowPid(unsigned long w) const;
  // Whether `w` is `top` or lies inside it.
  bool isWithin(unsigned long w, unsigned long top) const;
  // Raises a window and gives it the input focus, as a user's click would.
  void raiseAndFocus(unsigned long w) const;
  // Saves the whole screen as a PNG (for looking at by hand).
  void screenshot(const std::string& png) const;

 private:
  platform::ProcessGuard proc_;
  std::string display_;
};

}  // namespace orv::launcher::testing
