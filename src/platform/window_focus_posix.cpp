#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/window_focus.hpp"

namespace orv::platform {
namespace {

// Xlib reports protocol errors through one process-wide handler; the
// calls below are serialised so the handler can record into one slot.
std::mutex xMu;
int xLastError = 0;

int recordError(Display* /*d*/, XErrorEvent* e) {
  xLastError = e->error_code;
  return 0;
}

// One connection per call, closed on every way out, with our error handler
// in place for its length.
class XSession {
 public:
  XSession() : lock_(xMu) {
    d_ = XOpenDisplay(nullptr);
    if (d_ != nullptr) {
      xLastError = 0;
      old_ = XSetErrorHandler(recordError);
    }
  }
  ~XSession() {
    if (d_ != nullptr) {
      XSync(d_, False);
      XSetErrorHandler(old_);
      XCloseDisplay(d_);
    }
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  Display* get() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }

  // The window list of a property of the root (empty when it is not set).
  std::vector<Window> windowList(const char* property) const {
    return cardinals<Window>(root(), XInternAtom(d_, property, False), XA_WINDOW);
  }

  template <class T>
  std::vector<T> cardinals(Window w, Atom property, Atom type) const {
    std::vector<T> out;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, property, 0, 4096, False, type, &actualType, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      if (actualType == type && format == 32) {
        // Format-32 properties come back as an array of long.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<T>(items[i]));
      }
      XFree(data);
    }
    return out;
  }

 private:
  std::unique_lock<std::mutex> lock_;
  Display* d_ = nullptr;
  XErrorHandler old_ = nullptr;
};

Error noDisplay() { return Error::make("cannot open X display"); }

// A window manager that follows the EWMH conventions is running: the root
// names its check window, and that window names itself (a manager that has
// gone leaves a stale root property behind).
bool ewmhManagerRunning(const XSession& x) {
  const auto check = x.windowList("_NET_SUPPORTING_WM_CHECK");
  if (check.empty()) return false;
  const auto self =
      x.cardinals<Window>(check.front(), XInternAtom(x.get(), "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW);
  // A check window that no longer exists answers with an error, which is
  // this probe's answer and no failure of what follows.
  XSync(x.get(), False);
  xLastError = 0;
  return !self.empty() && self.front() == check.front();
}

// Whether the running manager says it honours a request (an atom of the
// root's _NET_SUPPORTED list).
bool managerSupports(const XSession& x, const char* what) {
  const Atom want = XInternAtom(x.get(), what, False);
  for (Atom a : x.cardinals<Atom>(x.root(), XInternAtom(x.get(), "_NET_SUPPORTED", False), XA_ATOM)) {
    if (a == want) return true;
  }
  return false;
}

// Minimised by a window manager: unmapped, but still the user's window, as
// a minimised window on Windows is still visible.
bool iconic(const XSession& x, Window w) {
  const Atom wmState = XInternAtom(x.get(), "WM_STATE", False);
  const auto state = x.cardinals<long>(w, wmState, wmState);
  return !state.empty() && state.front() == IconicState;
}

Window activeWindow(const XSession& x) {
  const auto active = x.windowList("_NET_ACTIVE_WINDOW");
  return active.empty() ? Window{0} : active.front();
}

}  // namespace

Result<WindowHandle> findMainWindow(const std::set<int>& pids) {
  XSession x;
  Display* d = x.get();
  if (d == nullptr) return noDisplay();
  // Under a window manager its client list names the top-level windows
  // (bottom to top when the stacking list is there); without one they are
  // the root's children, also bottom to top.
  const bool managed = ewmhManagerRunning(x);
  std::vector<Window> windows;
  if (managed) {
    windows = x.windowList("_NET_CLIENT_LIST_STACKING");
    if (windows.empty()) windows = x.windowList("_NET_CLIENT_LIST");
  } else {
    Window rootRet = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, x.root(), &rootRet, &parent, &children, &n) == 0) {
      return Error::make("XQueryTree failed on the root window");
    }
    windows.assign(children, children + n);
    if (children != nullptr) XFree(children);
  }
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    const Window w = *it;
    const auto pid = x.cardinals<long>(w, pidAtom, XA_CARDINAL);
    if (pid.empty() || pids.count(static_cast<int>(pid.front())) == 0) continue;
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) == 0) continue;  // gone meanwhile
    if (attrs.override_redirect) continue;
    if (attrs.map_state != IsViewable && !(managed && iconic(x, w))) continue;
    Window owner = 0;
    if (XGetTransientForHint(d, w, &owner) != 0) continue;
    return static_cast<WindowHandle>(w);
  }
  return WindowHandle{0};
}

Error bringWindowToFront(WindowHandle handle) {
  XSession x;
  Display* d = x.get();
  if (d == nullptr) return noDisplay();
  const auto w = static_cast<Window>(handle);
  if (ewmhManagerRunning(x) && managerSupports(x, "_NET_ACTIVE_WINDOW")) {
    // The window manager owns focus and stacking: ask it, as a pager does
    // (source 2, which managers obey without their focus-stealing checks),
    // to restore, raise and activate the window, and see that it did.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    ev.xclient.data.l[2] = static_cast<long>(activeWindow(x));
    XSendEvent(d, x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d, False);
    if (xLastError != 0) {
      char text[256] = {0};
      XGetErrorText(d, xLastError, text, sizeof text);
      return Error::make(fmt::format("activate window {}: {}", handle, text));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (activeWindow(x) != w) {
      if (std::chrono::steady_clock::now() > deadline) {
        return Error::make(fmt::format("window manager did not activate window {}", handle));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }
  // No window manager (a bare X server such as Xvfb): raise the window and
  // give it the input focus directly.
  XMapRaised(d, w);
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  if (xLastError != 0) {
    char text[256] = {0};
    XGetErrorText(d, xLastError, text, sizeof text);
    return Error::make(fmt::format("focus window {}: {}", handle, text));
  }
  return {};
}

}  // namespace orv::platform
