#include <windows.h>

#include "common/text.hpp"
#include "platform/unicode.hpp"
#include "platform/wide.hpp"

namespace orv::platform {

std::string toLowerUnicode(std::string_view s) {
  // Valid stretches go through the system's invariant lower-case mapping;
  // invalid bytes are kept as they are.
  std::string out;
  out.reserve(s.size());
  size_t runStart = 0;
  auto flush = [&](size_t end) {
    if (end <= runStart) return;
    std::wstring w = widen(s.substr(runStart, end - runStart));
    w = mapCase(std::move(w), LCMAP_LOWERCASE);
    out += narrow(w);
  };
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (decodeUtf8(s, i, len) < 0) {
      flush(i);
      out.append(s.substr(i, len));
      runStart = i + len;
    }
    i += len;
  }
  flush(s.size());
  return out;
}

}  // namespace orv::platform
