#include <windows.h>

#include <string>
#include <vector>

#include "platform/search_path.hpp"
#include "platform/wide.hpp"

namespace orv::platform {
namespace {

bool isRegularFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program file for a bare name looked up on the executable search path:
// each folder of PATH in order, the name as given when it has an extension,
// else with each extension of PATHEXT. Empty when none exists. As on POSIX,
// the working folder is not searched unless PATH names it.
std::wstring searchExecutablePath(const std::wstring& name) {
  const auto value = [](const wchar_t* var) {
    const DWORD n = GetEnvironmentVariableW(var, nullptr, 0);
    if (n == 0) return std::wstring();
    std::wstring buf(n, L'\0');
    buf.resize(GetEnvironmentVariableW(var, buf.data(), n));
    return buf;
  };
  const auto split = [](const std::wstring& list) {
    std::vector<std::wstring> out;
    size_t start = 0;
    for (;;) {
      const size_t end = list.find(L';', start);
      std::wstring item = list.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') item = item.substr(1, item.size() - 2);
      if (!item.empty()) out.push_back(std::move(item));
      if (end == std::wstring::npos) return out;
      start = end + 1;
    }
  };
  std::vector<std::wstring> exts;
  const size_t dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos && dot > 0) {
    exts.push_back(L"");
  } else {
    std::wstring pathext = value(L"PATHEXT");
    exts = split(pathext.empty() ? std::wstring(L".com;.exe;.bat;.cmd") : pathext);
  }
  for (const auto& dir : split(value(L"PATH"))) {
    std::wstring base = dir;
    if (base.back() != L'\\' && base.back() != L'/') base.push_back(L'\\');
    base += name;
    for (const auto& ext : exts) {
      if (isRegularFile(base + ext)) return base + ext;
    }
  }
  return {};
}

}  // namespace

std::string findOnSearchPath(const std::string& name) { return narrow(searchExecutablePath(widen(name))); }

}  // namespace orv::platform
