#include <windows.h>
#include <tlhelp32.h>

#include <fmt/format.h>

#include <iterator>

#include "platform/process.hpp"
#include "platform/process_state.hpp"
#include "platform/taskkill.hpp"
#include "platform/wide.hpp"

namespace orv::platform {

std::vector<ProcessInfo> listProcesses() {
  std::vector<ProcessInfo> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    ProcessInfo info;
    info.pid = static_cast<int>(pe.th32ProcessID);
    info.parentPid = static_cast<int>(pe.th32ParentProcessID);
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID);
    if (h == nullptr) continue;  // a process we may not inspect is left out
    wchar_t path[32768];
    DWORD len = static_cast<DWORD>(std::size(path));
    if (QueryFullProcessImageNameW(h, 0, path, &len)) info.exePath = narrow(std::wstring_view(path, len));
    CloseHandle(h);
    out.push_back(std::move(info));
  }
  CloseHandle(snap);
  return out;
}

Error killByImageName(const std::string& imageName) {
  // The system's own forced tree kill by image name.
  ProcessSpec spec;
  spec.program = "taskkill";
  spec.searchPath = true;
  spec.args = {"/F", "/T", "/IM", imageName};
  spec.out = Stdio::capture;
  spec.err = Stdio::capture;
  auto p = Process::start(spec);
  if (!p) return normalizeTaskkillError(p.error(), "", imageName);
  auto output = p->readOutput();
  auto st = p->wait();
  if (!st) return st.error();
  // Nothing to end is success; the tool says so in the user's language.
  const Error runErr = st->success() ? Error() : Error::make(st->describe());
  return normalizeTaskkillError(runErr, output ? *output : std::string(), imageName);
}

bool processRunning(int pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

std::optional<std::chrono::milliseconds> processorTime(int pid) {
  if (pid <= 0) return std::nullopt;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  auto units = [](const FILETIME& t) {  // 100-ns units
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return std::chrono::milliseconds((units(kernel) + units(user)) / 10000);
}

Error killProcessId(int pid) {
  if (pid <= 0) return Error::make(fmt::format("kill pid {}: no such process", pid));
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    const DWORD err = GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return {};  // no such process
    return Error::make(fmt::format("kill pid {}: {}", pid, systemMessage(err)));
  }
  Error out;
  if (!TerminateProcess(h, kForcedEndCode) && WaitForSingleObject(h, 0) != WAIT_OBJECT_0) {
    out = Error::make(fmt::format("kill pid {}: {}", pid, systemMessage(GetLastError())));
  }
  CloseHandle(h);
  return out;
}

int currentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

int parentProcessId() {
  const DWORD self = GetCurrentProcessId();
  int parent = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == self) {
      parent = static_cast<int>(pe.th32ParentProcessID);
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

}  // namespace orv::platform
