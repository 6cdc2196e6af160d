/*
 * Starts a private X server on a randomly picked display number, then acts on its windows as an
 * ordinary client. The constructor tries up to 20 numbers and stores the display name only after a
 * connection succeeds, so an empty name means no server came up. The window queries and the focus
 * change each open a short connection by that name, while the picture is taken by an external
 * command.
 */
#include "xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/crypto.hpp"

namespace orv::launcher::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An open connection to the display, closed on every way out.
struct Conn {
  Display* d;
  explicit Conn(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~Conn() {
    if (d != nullptr) XCloseDisplay(d);
  }
};

// Yields 300 to 3299: bytes 0x12 and 0x34 make 4660, 4660 % 3000 is 1660, so the display is 1960.
int randomDisplayNumber() {
  unsigned char b[2];
  (void)platform::randomBytes(reinterpret_cast<char*>(b), 2);
  return 300 + ((b[0] << 8 | b[1]) % 3000);
}

}  // namespace

Xvfb::Xvfb() {
  for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
    const int n = randomDisplayNumber();
    // A lock file or socket marks the number as taken; skipping it still uses up an attempt.
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
      continue;
    }
    platform::ProcessSpec spec;
    spec.program = "Xvfb";
    spec.searchPath = true;
    spec.args = {":" + std::to_string(n), "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    spec.out = platform::Stdio::null;
    spec.err = platform::Stdio::null;
    auto p = platform::Process::start(spec);
    if (!p) continue;
    proc_ = platform::ProcessGuard(std::move(p.value()), 1000ms);
    const std::string name = ":" + std::to_string(n);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool up = false;
    // Ends when the server accepts a connection, exits early or has used its 10 s.
    while (!up && !proc_->tryWait() && std::chrono::steady_clock::now() < deadline) {
      Conn c(name);
      up = c.d != nullptr;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    if (up) {
      display_ = name;
    } else {
      proc_.reset();  // lost the race for this number, or too slow
    }
  }
}

unsigned long Xvfb::focusedWindow() const {
  Conn c(display_);
  if (c.d == nullptr) return 0;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(c.d, &w, &revert);
  return w;
}

long Xvfb::windowPid(unsigned long w) const {
  Conn c(display_);
  if (c.d == nullptr) return 0;
  long pid = 0;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.d, w, XInternAtom(c.d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                         &n, &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands over format 32 items as C longs, even where a long has 64 bits.
    if (n == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return pid;
}

// Climbs from w through its parents; a window counts as within itself, and the climb stops at the
// root or after 64 levels.
bool Xvfb::isWithin(unsigned long w, unsigned long top) const {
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

void Xvfb::raiseAndFocus(unsigned long w) const {
  Conn c(display_);
  if (c.d == nullptr) return;
  XRaiseWindow(c.d, w);
  XSetInputFocus(c.d, w, RevertToParent, CurrentTime);
  // Waits until the server has processed both requests, before the connection closes.
  XSync(c.d, False);
}

void Xvfb::screenshot(const std::string& png) const {
  const std::string cmd = "import -display " + display_ + " -window root '" + png + "' >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
}

}  // namespace orv::launcher::testing
