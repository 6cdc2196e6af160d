/*
 * Turns arbitrary bytes into text that can stand in a log line, a URL or HTML, and offers the
 * trimming and case folding that go with it. The quoting and trimming code walks its input through
 * one UTF-8 decoder, moving on by the length it reports and letting the classifiers judge the code
 * point. An invalid byte arrives there as -1, which counts as neither printable nor white space.
 * The URL, HTML and ASCII helpers work on single bytes instead. Nothing here keeps state between
 * calls.
 */
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace orv {

// The caller must pass i < s.size(), since s[i] is read without a check.
int32_t decodeUtf8(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need = 0;
  int32_t cp = 0;
  int32_t min = 0;
  // C0 and C1 could only start overlong forms, and F5 upwards would exceed U+10FFFF, so neither is
  // accepted as a first byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + static_cast<size_t>(k) >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms the first byte lets through: E0 80 AF gives 0x2F, below
  // 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  // Set only after every check, so a failure leaves len at 1 and the caller can resume at the next
  // byte.
  len = static_cast<size_t>(need) + 1;
  return cp;
}

bool isPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  struct Range {
    int32_t lo, hi;
  };
  // Format characters, separators other than the ASCII blank, private use and
  // non-characters: the code points that are not shown as themselves.
  static constexpr std::array<Range, 27> hidden{{
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
      {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
      {0x3FFFE, 0x3FFFF}, {0x0378, 0x0379},   {0x0380, 0x0383},
  }};
  // The table is not in order, so it is scanned in full; a code point outside it counts as
  // printable.
  return std::none_of(hidden.begin(), hidden.end(),
                      [r](const Range& g) { return r >= g.lo && r <= g.hi; });
}

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const int32_t r = decodeUtf8(s, i, len);
    // Only one byte is escaped before decoding starts again, so valid text after a broken sequence
    // survives: E2 followed by "A" becomes \xe2A.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintableRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string quoteUnlessPlain(std::string_view s) {
  std::string quoted = goQuote(s);
  // Every escape is longer than what it replaces, so a growth of exactly the two quotes means
  // nothing was escaped. Empty text stays quoted, to remain visible.
  if (!s.empty() && quoted.size() == s.size() + 2) return std::string(s);
  return quoted;
}

std::string urlQueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Works per byte, so a two-byte character gives two escapes: C3 A9 becomes %C3%A9.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A single pass, so the & of an entity just written is not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Counts bytes, not characters, so the cut can fall inside a multi-byte sequence.
std::string truncateBytes(std::string_view s, size_t n) {
  return std::string(s.substr(0, std::min(n, s.size())));
}

bool isSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    const int32_t r = decodeUtf8(s, begin, len);
    if (!isSpaceRune(r)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    const int32_t r = decodeUtf8(s, start, len);
    // The decoded character must reach exactly to the end. For a blank followed by a stray 0x80,
    // the step back lands on the blank with length 1, and trimming stops rather than dropping the
    // stray byte.
    if (start + len != end || !isSpaceRune(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

namespace {

char lowerAsciiChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAsciiChar(a[i]) != lowerAsciiChar(b[i])) return false;
  }
  return true;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAsciiChar(c);
  return out;
}

std::string shortDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  // 1500 gives "1.5s" and 200 gives "200ms"; whole seconds, zero included, were handled above.
  if (d.count() > 1000) return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
  return fmt::format("{}ms", d.count());
}

}  // namespace orv
