#include <windows.h>

#include <optional>
#include <string>

#include "platform/dialog.hpp"
#include "platform/wide.hpp"

namespace orv::platform {
namespace {

using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

constexpr UINT kQuestionStyle = MB_YESNO | MB_ICONQUESTION | MB_TOPMOST;     // 0x40024
constexpr UINT kNoticeStyle = MB_OK | MB_ICONINFORMATION | MB_TOPMOST;       // 0x40040

// user32 is looked up on first use: the launcher links nothing of the GUI
// libraries until it has something to show.
MessageBoxWFn messageBoxW() {
  static const MessageBoxWFn fn = []() -> MessageBoxWFn {
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) return nullptr;
    return reinterpret_cast<MessageBoxWFn>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
  }();
  return fn;
}

// A text holding a NUL cannot be passed whole; it is passed as absent.
std::optional<std::wstring> boxText(const std::string& s) {
  if (s.find('\0') != std::string::npos) return std::nullopt;
  return widen(s);
}

int showBox(const std::string& caption, const std::string& text, UINT style) {
  MessageBoxWFn fn = messageBoxW();
  if (fn == nullptr) return 0;
  const auto c = boxText(caption);
  const auto t = boxText(text);
  return fn(nullptr, t ? t->c_str() : nullptr, c ? c->c_str() : nullptr, style);
}

}  // namespace

bool askYesNo(const std::string& caption, const std::string& text) {
  return showBox(caption, text, kQuestionStyle) == IDYES;
}

void showNotice(const std::string& caption, const std::string& text) { (void)showBox(caption, text, kNoticeStyle); }

}  // namespace orv::platform
