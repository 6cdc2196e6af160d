#include <ctime>
#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>

#include <vector>

#include "platform/env.hpp"
#include "platform/wide.hpp"

namespace orv::platform {

std::string getEnv(std::string_view name) {
  const std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return narrow(buf);
}

bool hasEnv(std::string_view name) {
  const std::wstring wname = widen(name);
  SetLastError(0);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  return n != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    if (*p == L'=') continue;  // per-drive working folders
    out.push_back(narrow(p));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

// Through the C runtime, which also sets the process's own block, so that
// getenv readers (libcurl) and children see the same value.
void setEnv(std::string_view name, std::string_view value) {
  // The C runtime removes a variable set to empty; the process's own block
  // can hold an empty one.
  if (value.empty()) {
    SetEnvironmentVariableW(widen(name).c_str(), L"");
    return;
  }
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

void unsetEnv(std::string_view name) { _wputenv_s(widen(name).c_str(), L""); }

void setTimeZone(std::string_view tz) {
  setEnv("TZ", tz);
  _tzset();
}

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace orv::platform
