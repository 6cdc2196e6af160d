// Test program standing in for the browser in the launcher's tests on
// Windows: records its arguments and environment like orv-test-fake-browser,
// and can behave like a multi-process browser with a real window.
//   Record: %ORV_TEST_BROWSER_RECORD_DIR%\browser-<pid>.json, written whole
//   {"pid": N, "args": [...], "env": [...], "window": HWND as a number or 0}
//   ORV_TEST_BROWSER_FORK=1     the started process hands over to a copy of
//                               itself and ends at once
//   ORV_TEST_BROWSER_WINDOW=1   opens a visible top-level window before
//                               recording; "transient": the visible window
//                               is owned by a hidden leader (a dialog);
//                               "minimized": it starts minimised
//   ORV_TEST_BROWSER_STOP_FILE  ends once this file exists
// Ends when its window is asked to close (WM_CLOSE), as a browser does.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "browser_record.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/stdio.hpp"

namespace {

constexpr UINT_PTR kStopTimer = 1;
std::string stopFile;

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_TIMER:
      if (wp == kStopTimer && !stopFile.empty() && orv::platform::pathExists(stopFile)) PostQuitMessage(0);
      return 0;
    case WM_CLOSE: DestroyWindow(w); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(w, msg, wp, lp);
  }
}

void record(int argc, char** argv, HWND window) {
  const std::string dir = orv::platform::getEnv("ORV_TEST_BROWSER_RECORD_DIR");
  if (dir.empty()) return;
  orv::testing::writeBrowserRecord(dir, orv::platform::commandLineArguments(argc, argv),
                                   {{"window", static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window))}});
}

}  // namespace

int main(int argc, char** argv) {
  orv::platform::setBinaryStdio();
  if (orv::platform::getEnv("ORV_TEST_BROWSER_FORK") == "1") {
    // The copy carries the session; this process ends at once.
    orv::platform::ProcessSpec spec;
    spec.program = orv::platform::executablePath();
    const std::vector<std::string> args = orv::platform::commandLineArguments(argc, argv);
    spec.args.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
    std::vector<std::string> env;
    for (auto& e : orv::platform::environment()) {
      if (e.rfind("ORV_TEST_BROWSER_FORK=", 0) != 0) env.push_back(e);
    }
    spec.env = env;
    spec.out = orv::platform::Stdio::null;
    spec.err = orv::platform::Stdio::null;
    auto child = orv::platform::Process::start(spec);
    if (!child) return 3;
    // Released, not stopped: the copy outlives this process on purpose.
    record(argc, argv, nullptr);
    return 0;
  }
  stopFile = orv::platform::getEnv("ORV_TEST_BROWSER_STOP_FILE");
  const HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = self;
  wc.lpszClassName = L"OrvTestBrowser";
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_HIGHLIGHT + 1);
  RegisterClassW(&wc);
  // A hidden window always: it carries the stop timer and is the leader of
  // a dialog-style window.
  HWND leader = CreateWindowExW(0, wc.lpszClassName, L"orv test browser leader", WS_OVERLAPPEDWINDOW, 0, 0, 1, 1,
                                nullptr, nullptr, self, nullptr);
  if (leader == nullptr) return 4;
  SetTimer(leader, kStopTimer, 100, nullptr);
  HWND shown = nullptr;
  const std::string mode = orv::platform::getEnv("ORV_TEST_BROWSER_WINDOW");
  if (!mode.empty()) {
    const int offset = 40 + static_cast<int>(orv::platform::currentProcessId() % 8) * 30;
    shown = CreateWindowExW(0, wc.lpszClassName, L"orv test browser", WS_OVERLAPPEDWINDOW, offset, offset, 480, 320,
                            mode == "transient" ? leader : nullptr, nullptr, self, nullptr);
    if (shown == nullptr) return 4;
    // Shown without taking the foreground, as a window mapped on a bare X
    // server: who gets it is what the tests check.
    ShowWindow(shown, mode == "minimized" ? SW_SHOWMINNOACTIVE : SW_SHOWNOACTIVATE);
    UpdateWindow(shown);
  }
  record(argc, argv, shown);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
