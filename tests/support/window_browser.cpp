// Test program standing in for the browser in the launcher's tests: records
// its arguments and environment like orv-test-fake-browser, and can behave
// like a multi-process browser with a real window.
//   Record: $ORV_TEST_BROWSER_RECORD_DIR/browser-<pid>.json, written whole
//   {"pid": N, "args": [...], "env": [...], "window": X window id or 0}
//   ORV_TEST_BROWSER_FORK=1     the started process hands over to a child of
//                               the same program and ends at once
//   ORV_TEST_BROWSER_RESTART=1  on its first run of a profile (no
//                               DIR/compatibility.ini yet, which it then
//                               writes) restarts itself as Firefox does:
//                               a detached copy of the same program with
//                               the same arguments (double fork, so that it
//                               descends from nothing the starter knows)
//                               carries the session, and the started process
//                               ends at once
//   ORV_TEST_BROWSER_WINDOW=1   opens a top-level window on $DISPLAY (with
//                               _NET_WM_PID) before recording; "transient":
//                               the window is a dialog of an unmapped leader
//   ORV_TEST_BROWSER_COLOR      the window's colour as 0xRRGGBB (a blue)
//   ORV_TEST_BROWSER_STOP_FILE  ends once this file exists
// With "-profile DIR" among its arguments, the process that carries the
// session holds DIR's lock as Firefox does (a write lock on DIR/.parentlock)
// and ends with status 5 when another process holds it.
// Ends on SIGTERM as well.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "browser_record.hpp"
#include "platform/paths.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void record(int argc, char** argv, unsigned long window) {
  const std::string dir = env("ORV_TEST_BROWSER_RECORD_DIR");
  if (!dir.empty()) orv::testing::writeBrowserRecord(dir, orv::platform::commandLineArguments(argc, argv), {{"window", window}});
}

// The profile folder named by "-profile DIR", else empty.
std::string profileArg(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-profile") return argv[i + 1];
  }
  return {};
}

// On the first run of a profile: marks the profile as run, starts the
// detached copy and reports true (the caller then ends); false when the
// profile was run before (or the marker cannot be written).
bool restartedOnFirstRun(char** argv, const std::string& profile) {
  if (profile.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  const std::string marker = profile + "/compatibility.ini";
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      ::execv("/proc/self/exe", argv);
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return true;
}

// Takes the profile's lock as Firefox does; false when another process
// holds it. The descriptor stays open for the life of the process.
bool lockProfile(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "-profile") continue;
    std::error_code ec;
    std::filesystem::create_directories(orv::platform::pathFromUtf8(argv[i + 1]), ec);
    const std::string lockFile = std::string(argv[i + 1]) + "/.parentlock";
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (env("ORV_TEST_BROWSER_RESTART") == "1" && restartedOnFirstRun(argv, profileArg(argc, argv))) {
    record(argc, argv, 0);
    return 0;
  }
  if (env("ORV_TEST_BROWSER_FORK") == "1") {
    const pid_t child = ::fork();
    if (child < 0) return 3;
    if (child > 0) {
      record(argc, argv, 0);
      return 0;  // the first process ends; its child carries the session
    }
    ::setsid();
  }
  if (!lockProfile(argc, argv)) return 5;
  Display* d = nullptr;
  Window w = 0;
  const std::string windowMode = env("ORV_TEST_BROWSER_WINDOW");
  if (!windowMode.empty()) {
    d = XOpenDisplay(nullptr);
    if (d == nullptr) return 4;
    const int screen = DefaultScreen(d);
    const std::string color = env("ORV_TEST_BROWSER_COLOR");
    // Each process a little apart, so that a picture of the screen shows which is on top.
    const int offset = 40 + static_cast<int>(::getpid() % 8) * 30;
    w = XCreateSimpleWindow(d, RootWindow(d, screen), offset, offset, 480, 320, 2, WhitePixel(d, screen),
                            color.empty() ? 0x3060c0UL : std::strtoul(color.c_str(), nullptr, 16));
    XStoreName(d, w, "orv test browser");
    const long pid = static_cast<long>(::getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    // A leader window that is never mapped, as real browsers have one.
    Window leader = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(d, leader, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    if (windowMode == "transient") XSetTransientForHint(d, w, leader);
    XSelectInput(d, w, StructureNotifyMask | FocusChangeMask);
    XMapWindow(d, w);
    for (;;) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MapNotify) break;
    }
  }
  record(argc, argv, w);
  const std::string stopFile = env("ORV_TEST_BROWSER_STOP_FILE");
  for (;;) {
    if (!stopFile.empty() && ::access(stopFile.c_str(), F_OK) == 0) break;
    while (d != nullptr && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (d != nullptr) XCloseDisplay(d);
  return 0;
}
