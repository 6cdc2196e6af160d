#include <windows.h>
#include <tlhelp32.h>

#include <fmt/format.h>

#include <filesystem>

#include "platform/program_procs.hpp"
#include "platform/wide.hpp"

namespace orv::platform {
namespace {

// The system's message for the code a failing call left behind.
Error lastError(const char* /*what*/, DWORD code) { return Error::make(systemMessage(code)); }

// The file system compares names without regard to case through the
// system's Unicode upper-case table ("É" and "é", "Ж" and "ж" name the same
// file); the C runtime's towlower knows only ASCII letters.
std::wstring foldCase(std::wstring s) { return mapCase(std::move(s), LCMAP_UPPERCASE); }

// Lexical cleaning: "/" becomes "\", repeated separators collapse, "."
// elements are dropped, ".." removes the element before it.
std::wstring cleanPath(const std::wstring& p) {
  std::wstring s = p;
  for (auto& c : s) {
    if (c == L'/') c = L'\\';
  }
  std::filesystem::path norm = std::filesystem::path(std::wstring_view(s)).lexically_normal();
  std::wstring out = norm.wstring();
  while (out.size() > 1 && out.back() == L'\\' && !(out.size() == 3 && out[1] == L':')) out.pop_back();
  return out;
}

// The file-name part of a cleaned, case-folded path.
std::wstring imageNameOf(const std::wstring& target) {
  const auto pos = target.find_last_of(L'\\');
  return pos == std::wstring::npos ? target : target.substr(pos + 1);
}

struct HandleCloser {
  HANDLE h;
  ~HandleCloser() { CloseHandle(h); }
};

}  // namespace

Result<std::string> programMatchPath(const std::string& programPath) {
  return narrow(foldCase(cleanPath(widen(programPath))));
}

Result<bool> processPathMatches(int pid, const std::string& target) {
  HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (proc == nullptr) return lastError("OpenProcess", GetLastError());
  HandleCloser closer{proc};
  wchar_t buf[1024];
  DWORD size = 1024;
  if (QueryFullProcessImageNameW(proc, 0, buf, &size) == 0) {
    return lastError("QueryFullProcessImageNameW", GetLastError());
  }
  return narrow(foldCase(cleanPath(std::wstring(buf, size)))) == target;
}

Result<std::set<int>> programProcessIDs(const std::string& programPath, bool firstOnly) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return lastError("CreateToolhelp32Snapshot", GetLastError());
  HandleCloser closer{snap};
  const std::string target = *programMatchPath(programPath);
  const std::wstring image = imageNameOf(widen(target));
  std::set<int> ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (Process32FirstW(snap, &entry) == 0) {
    const DWORD code = GetLastError();
    if (code == 0) return ids;
    return lastError("Process32FirstW", code);
  }
  for (;;) {
    // The cheap test on the image name first: only processes of that name
    // are opened and queried.
    if (foldCase(std::wstring(entry.szExeFile)) == image) {
      auto m = processPathMatches(static_cast<int>(entry.th32ProcessID), target);
      if (m && *m) {
        ids.insert(static_cast<int>(entry.th32ProcessID));
        if (firstOnly) return ids;
      }
    }
    if (Process32NextW(snap, &entry) == 0) {
      const DWORD code = GetLastError();
      if (code == 0 || code == ERROR_NO_MORE_FILES) return ids;
      return lastError("Process32NextW", code);
    }
  }
}

Result<std::set<int>> browserSessionProcessIDs(const std::string& programPath, const std::string& /*profileDir*/) {
  return programProcessIDs(programPath, false);
}

}  // namespace orv::platform
