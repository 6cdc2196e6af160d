#pragma once
// Shared by the Win32 backend only: UTF-8 <-> UTF-16 and the system's error
// texts.
#ifdef _WIN32
#include <windows.h>

#include <fmt/format.h>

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

// Case mapping by the system's own tables (invariant locale), whole Unicode:
// LCMAP_UPPERCASE or LCMAP_LOWERCASE. `s` unchanged when the system refuses.
inline std::wstring mapCase(std::wstring s, DWORD how) {
  if (s.empty()) return s;
  const int len = static_cast<int>(s.size());
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, how, s.data(), len, nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return s;
  std::wstring out(static_cast<size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, how, s.data(), len, out.data(), n, nullptr, nullptr, 0);
  return out;
}

// The system's text for an error code, without the closing period and line end.
inline std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg = n > 0 ? narrow(std::wstring_view(buf, n)) : fmt::format("error {}", code);
  if (buf != nullptr) LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.')) {
    msg.pop_back();
  }
  return msg;
}

}  // namespace orv::platform
#endif
