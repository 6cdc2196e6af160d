#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

#include "platform/env.hpp"
#include "test_display.hpp"

namespace orv::testkit {

using namespace std::chrono_literals;

namespace {

// An open connection to the display, closed on every way out.
struct Conn {
  Display* d;
  explicit Conn(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~Conn() {
    if (d != nullptr) XCloseDisplay(d);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

// A format-32 property of one window, as a list.
std::vector<unsigned long> property(Display* d, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &n, &after,
                         &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.assign(items, items + n);
    }
    XFree(data);
  }
  return out;
}

// A window manager runs when the root names a check window that names
// itself, and it offers activation.
bool managerReady(Display* d) {
  const auto check = property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty()) return false;
  const auto self = property(d, check.front(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (self.empty() || self.front() != check.front()) return false;
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  for (unsigned long a : property(d, DefaultRootWindow(d), "_NET_SUPPORTED", XA_ATOM)) {
    if (a == active) return true;
  }
  return false;
}

}  // namespace

TestDisplay::TestDisplay() : home_(std::make_unique<TempDir>()) {
  // The server picks a free display number itself and writes it to its
  // standard output: a number chosen here could be taken by another test's
  // server in the meantime, and this display would then be that one.
  const std::string numberFile = home_->str("display");
  platform::ProcessSpec spec;
  spec.program = "Xvfb";
  spec.searchPath = true;
  // -noreset: without it the server resets whenever its last client goes,
  // and a client that connects during the reset (the window manager, just
  // after a readiness check here closed its connection) is turned away.
  spec.args = {"-displayfd", "1", "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
  spec.out = platform::Stdio::appendFile;
  spec.outFile = numberFile;
  spec.err = platform::Stdio::null;
  auto p = platform::Process::start(spec);
  if (!p) return;
  proc_ = platform::ProcessGuard(std::move(p.value()), 1000ms);
  const int pid = proc_->pid();
  std::string name;
  (void)eventuallyWhileWorking(
      [&] {
        if (proc_->tryWait()) return true;
        const std::string text = readAll(numberFile);
        if (text.empty() || text.back() != '\n') return false;
        name = ":" + text.substr(0, text.size() - 1);
        return true;
      },
      [pid] { return std::vector<int>{pid}; }, 15s, 120s);
  if (name.empty() || proc_->tryWait()) {
    proc_.reset();
    return;
  }
  Conn c(name);
  if (c.d == nullptr) {
    proc_.reset();
    return;
  }
  display_ = name;
  ok_ = true;
}

bool TestDisplay::startWindowManager() {
  if (!ok()) return false;
  platform::ProcessSpec spec;
  spec.program = "openbox";
  spec.searchPath = true;
  spec.args = {"--sm-disable"};
  spec.env = std::vector<std::string>{"PATH=" + platform::getEnv("PATH"), "HOME=" + home_->str(),
                                      "DISPLAY=" + display_};
  spec.out = platform::Stdio::appendFile;
  spec.outFile = home_->str("openbox.log");
  spec.err = platform::Stdio::appendFile;
  spec.errFile = home_->str("openbox.log");
  auto p = platform::Process::start(spec);
  if (!p) return false;
  wm_ = platform::ProcessGuard(std::move(p.value()), 1000ms);
  // On a busy machine the window manager's start can take long: wait while
  // it is still at work on it, and give up at once when it has ended.
  const int pid = wm_->pid();
  return eventuallyWhileWorking(
      [&] {
        if (wm_->tryWait()) return false;
        Conn c(display_);
        return c.d != nullptr && managerReady(c.d);
      },
      [pid] { return std::vector<int>{pid}; }, 15s, 180s);
}

std::string TestDisplay::windowManagerLog() const { return readAll(home_->str("openbox.log")); }

unsigned long TestDisplay::focusedWindow() const {
  Conn c(display_);
  if (c.d == nullptr) return 0;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(c.d, &w, &revert);
  return w;
}

unsigned long TestDisplay::activeWindow() const {
  Conn c(display_);
  if (c.d == nullptr) return 0;
  const auto active = property(c.d, DefaultRootWindow(c.d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return active.empty() ? 0 : active.front();
}

long TestDisplay::windowPid(unsigned long w) const {
  Conn c(display_);
  if (c.d == nullptr) return 0;
  const auto pid = property(c.d, w, "_NET_WM_PID", XA_CARDINAL);
  return pid.empty() ? 0 : static_cast<long>(pid.front());
}

bool TestDisplay::isWithin(unsigned long w, unsigned long top) const {
  Conn c(display_);
  if (c.d == nullptr) return false;
  for (int depth = 0; depth < 64 && w != 0; ++depth) {
    if (w == top) return true;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(c.d, w, &root, &parent, &children, &n) == 0) return false;
    if (children != nullptr) XFree(children);
    if (w == root) return false;
    w = parent;
  }
  return false;
}

void TestDisplay::raiseAndFocus(unsigned long w) const {
  Conn c(display_);
  if (c.d == nullptr) return;
  XRaiseWindow(c.d, w);
  XSetInputFocus(c.d, w, RevertToParent, CurrentTime);
  XSync(c.d, False);
}

bool TestDisplay::activate(unsigned long w) const {
  {
    Conn c(display_);
    if (c.d == nullptr) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(c.d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager or task bar
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(c.d, DefaultRootWindow(c.d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(c.d, False);
  }
  return eventually([&] { return activeWindow() == w; }, 5s, 20ms);
}

bool TestDisplay::minimize(unsigned long w) const {
  {
    Conn c(display_);
    if (c.d == nullptr) return false;
    XIconifyWindow(c.d, w, DefaultScreen(c.d));
    XSync(c.d, False);
  }
  return eventually(
      [&] {
        Conn c(display_);
        if (c.d == nullptr) return false;
        const Atom wmState = XInternAtom(c.d, "WM_STATE", False);
        const auto state = property(c.d, w, "WM_STATE", wmState);
        return !state.empty() && state.front() == IconicState;
      },
      5s, 20ms);
}

void TestDisplay::closeWindow(unsigned long w) const {
  Conn c(display_);
  if (c.d == nullptr) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(c.d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(c.d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(c.d, w, False, NoEventMask, &ev);
  XSync(c.d, False);
}

void TestDisplay::screenshot(const std::string& png) const {
  platform::ProcessSpec spec;
  spec.program = "import";
  spec.searchPath = true;
  spec.args = {"-display", display_, "-window", "root", png};
  spec.out = platform::Stdio::null;
  spec.err = platform::Stdio::null;
  auto p = platform::Process::start(spec);
  if (!p) return;
  platform::ProcessGuard g(std::move(p.value()));
  (void)g->waitFor(30s);
}

}  // namespace orv::testkit
