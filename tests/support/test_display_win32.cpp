#include <windows.h>

#include <chrono>
#include <cstdint>

#include "platform/env.hpp"
#include "test_display.hpp"

namespace orv::testkit {

using namespace std::chrono_literals;

namespace {

HWND hwndOf(unsigned long w) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w)); }
unsigned long idOf(HWND w) { return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(w)); }

}  // namespace

// The session's desktop is there already; under Wine it is drawn on the X
// display DISPLAY names, which the programs started must keep.
TestDisplay::TestDisplay() : display_(platform::getEnv("DISPLAY")), ok_(true) {}

// The system is its own window manager.
bool TestDisplay::startWindowManager() { return ok(); }

unsigned long TestDisplay::focusedWindow() const { return idOf(GetForegroundWindow()); }

unsigned long TestDisplay::activeWindow() const { return idOf(GetForegroundWindow()); }

long TestDisplay::windowPid(unsigned long w) const {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwndOf(w), &pid);
  return static_cast<long>(pid);
}

bool TestDisplay::isWithin(unsigned long w, unsigned long top) const {
  return w != 0 && (w == top || IsChild(hwndOf(top), hwndOf(w)) != 0);
}

// The change of foreground reaches the window's own thread later (Wine
// passes it on asynchronously): waited for, bounded, as X's round trip is.
void TestDisplay::raiseAndFocus(unsigned long w) const {
  ShowWindow(hwndOf(w), SW_RESTORE);
  SetForegroundWindow(hwndOf(w));
  (void)eventually([&] { return focusedWindow() == w; }, 5s, 50ms);
}

bool TestDisplay::activate(unsigned long w) const {
  raiseAndFocus(w);
  return focusedWindow() == w;
}

bool TestDisplay::minimize(unsigned long w) const {
  ShowWindow(hwndOf(w), SW_MINIMIZE);
  return eventually([&] { return IsIconic(hwndOf(w)) != 0; }, 5s, 50ms);
}

void TestDisplay::closeWindow(unsigned long w) const { PostMessageW(hwndOf(w), WM_CLOSE, 0, 0); }

// No picture of the desktop here: the X build's screenshots are the ones
// looked at by hand.
void TestDisplay::screenshot(const std::string&) const {}

}  // namespace orv::testkit
