#pragma once
// UTF-8 <-> UTF-16 for the Win32 backend only.
#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace orv::platform {

inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

inline std::filesystem::path pathOf(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }
inline std::string utf8Of(const std::filesystem::path& p) { return narrow(p.wstring()); }

}  // namespace orv::platform
#endif
