/*
 * Lower-cases UTF-8 text character by character: ASCII is mapped directly, the rest is decoded,
 * mapped with towlower_l and encoded again. Without the locale, characters beyond ASCII are copied
 * unchanged.
 */
#include <locale.h>
#include <wctype.h>

#include "common/text.hpp"
#include "platform/unicode.hpp"

namespace orv::platform {
namespace {

// glibc's built-in C.UTF-8 locale carries the full Unicode case tables,
// whatever locale the process itself runs in.
locale_t utf8Locale() {
  // Created on first use and kept for the life of the process; null when the system cannot provide
  // it, which toLowerUnicode checks.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

void appendUtf8(std::string& out, int32_t r) {
  const auto u = static_cast<uint32_t>(r);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    // For example, U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

}  // namespace

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    const int32_t r = decodeUtf8(s, i, len);
    if (r < 0 || loc == static_cast<locale_t>(nullptr)) {
      out.append(s.substr(i, len));
    } else {
      appendUtf8(out, static_cast<int32_t>(towlower_l(static_cast<wint_t>(r), loc)));
    }
    // This relies on decodeUtf8 setting a length of at least 1 for invalid bytes too, or the loop
    // would not advance.
    i += len;
  }
  return out;
}

}  // namespace orv::platform
