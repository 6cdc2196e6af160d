#include "common/file_names.hpp"

#include "common/text.hpp"

namespace orv {

bool isWindowsDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (const char* dev : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalFoldAscii(stem, dev)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3);
  if (!equalFoldAscii(head, "COM") && !equalFoldAscii(head, "LPT")) return false;
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Superscript one, two and three count as digits too.
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

bool plainWindowsFileName(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    // ":" opens an alternate data stream; the others are refused by Windows.
    if (b < 0x20 || ch == ':' || ch == '<' || ch == '>' || ch == '"' || ch == '|' || ch == '?' || ch == '*') {
      return false;
    }
  }
  // Windows drops a trailing dot or blank, so "tool.exe." would land on "tool.exe".
  if (name.back() == '.' || name.back() == ' ') return false;
  return !isWindowsDeviceName(name);
}

}  // namespace orv
