/*
 * Finds a main window by process id and brings a window to the front. EnumWindows hands
 * visitWindow one top-level window after another along with a Search on the caller's stack; the
 * first match is stored there and ends the walk.
 */
#include <windows.h>

#include <fmt/format.h>

#include "platform/wide.hpp"
#include "platform/window_focus.hpp"

namespace orv::platform {
namespace {

// What the enumeration callback reads and writes, owned by the caller for
// the length of EnumWindows.
struct Search {
  const std::set<int>* pids;
  HWND found = nullptr;
};

BOOL CALLBACK visitWindow(HWND w, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (s->pids->count(static_cast<int>(pid)) == 0) return TRUE;
  if (IsWindowVisible(w) == 0) return TRUE;
  if (GetWindow(w, GW_OWNER) != nullptr) return TRUE;
  s->found = w;
  return FALSE;  // stops the enumeration
}

}  // namespace

Result<WindowHandle> findMainWindow(const std::set<int>& pids) {
  Search s{&pids};
  SetLastError(0);
  // EnumWindows also returns 0 when the callback stops it, so only 0 with nothing found can be a
  // failure.
  if (EnumWindows(visitWindow, reinterpret_cast<LPARAM>(&s)) == 0 && s.found == nullptr) {
    const DWORD code = GetLastError();
    if (code != 0) return Error::make(systemMessage(code));
  }
  return static_cast<WindowHandle>(reinterpret_cast<uintptr_t>(s.found));
}

Error bringWindowToFront(WindowHandle handle) {
  HWND w = reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
  ShowWindowAsync(w, SW_RESTORE);
  // Cleared so that an older error code is not reported as the reason for this call.
  SetLastError(0);
  if (SetForegroundWindow(w) == 0) {
    const DWORD code = GetLastError();
    return Error::make(code == 0 ? std::string("SetForegroundWindow failed") : systemMessage(code));
  }
  return {};
}

}  // namespace orv::platform
