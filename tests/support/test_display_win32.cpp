#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/wide.hpp"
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
std::string TestDisplay::windowManagerLog() const { return {}; }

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

namespace {

// The visible dialog-class windows (a message box is one) of this process.
BOOL CALLBACK collectOwnDialog(HWND w, LPARAM param) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  wchar_t cls[16] = {};
  if (pid == GetCurrentProcessId() && IsWindowVisible(w) && GetClassNameW(w, cls, 16) > 0 &&
      std::wstring(cls) == L"#32770") {
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(w);
  }
  return TRUE;
}

std::vector<HWND> ownDialogs() {
  std::vector<HWND> out;
  EnumWindows(collectOwnDialog, reinterpret_cast<LPARAM>(&out));
  return out;
}

std::string windowText(HWND w) {
  const int n = GetWindowTextLengthW(w);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(w, text.data(), n + 1)));
  return platform::narrow(text);
}

BOOL CALLBACK firstStaticText(HWND w, LPARAM param) {
  wchar_t cls[16] = {};
  auto* text = reinterpret_cast<std::string*>(param);
  if (GetClassNameW(w, cls, 16) > 0 && _wcsicmp(cls, L"Static") == 0) *text = windowText(w);
  return text->empty() ? TRUE : FALSE;
}

// The message of a message box: its text control (id 0xFFFF on Windows),
// else its first static control with a text.
std::string boxMessage(HWND box) {
  if (HWND label = GetDlgItem(box, 0xFFFF)) return windowText(label);
  std::string text;
  EnumChildWindows(box, firstStaticText, reinterpret_cast<LPARAM>(&text));
  return text;
}

void press(HWND box, int id) {
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
}

}  // namespace

std::optional<MessageBoxSeen> answerMessageBox(const std::string& caption, MessageBoxButton button,
                                               std::chrono::milliseconds limit) {
  HWND box = nullptr;
  (void)eventually([&] {
    for (HWND w : ownDialogs()) {
      if (windowText(w) == caption) box = w;
    }
    return box != nullptr;
  }, limit, 20ms);
  if (box == nullptr) {
    // Whatever box is open is closed, so its caller returns.
    for (HWND w : ownDialogs()) {
      press(w, IDNO);
      press(w, IDOK);
    }
    return std::nullopt;
  }
  MessageBoxSeen seen{windowText(box), boxMessage(box)};
  press(box, button == MessageBoxButton::yes ? IDYES : button == MessageBoxButton::no ? IDNO : IDOK);
  return seen;
}

}  // namespace orv::testkit
