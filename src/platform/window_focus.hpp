#pragma once
// Finding a program's main window and bringing it to the foreground.
#include <cstdint>
#include <set>

#include "common/error.hpp"

namespace orv::platform {

// A top-level window: an HWND on Windows, an X window id elsewhere; 0 is
// no window.
using WindowHandle = std::uint64_t;

// The first window, top of the stacking order first, that belongs to one of
// `pids` and can be a main window: a visible top-level window without an
// owner (X: from the window manager's client list, or the root's children
// when no manager runs; viewable, or minimised by the manager; not
// override-redirect, no WM_TRANSIENT_FOR, its _NET_WM_PID in the set). 0
// when there is none. On X without a display to talk to, an error.
Result<WindowHandle> findMainWindow(const std::set<int>& pids);

// Restores the window and makes it the foreground window. X: under a window
// manager that supports it, a _NET_ACTIVE_WINDOW request, and an error when
// the manager has not made the window active within a second; without one,
// raise and input focus directly. `w` must not be 0.
Error bringWindowToFront(WindowHandle w);

}  // namespace orv::platform
