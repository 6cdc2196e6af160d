#pragma once
// Text helpers shared by the programs: the %q quoting of log and config
// lines, URL query escaping and HTML escaping.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

// Double-quoted text with backslash escapes: \" and \\, \a \b \f \n \r \t \v,
// other control characters and invalid UTF-8 bytes as \xHH, other
// non-printable characters as \uHHHH (\UHHHHHHHH above U+FFFF); printable
// characters, non-ASCII ones included, unchanged.
std::string goQuote(std::string_view s);

// Outside text (a lookup service's answer, a program's message) for a log
// line or an error message: unchanged when it is a plain text that goQuote
// would leave as it is (no quotes, backslashes, control or non-printable
// characters), else goQuote's form, so that it can neither end the line nor
// pass for a part of the message around it.
std::string quoteUnlessPlain(std::string_view s);

// Query-component escaping: letters, digits and -_.~ stay, a blank becomes
// "+", every other byte %XX with upper-case hex.
std::string urlQueryEscape(std::string_view s);

// Escapes < > & ' " as &lt; &gt; &amp; &#39; &#34;.
std::string htmlEscape(std::string_view s);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `len`
// to its byte length; an invalid sequence gives -1 with len = 1.
int32_t decodeUtf8(std::string_view s, size_t i, size_t& len);

// Whether a code point counts as printable for goQuote.
bool isPrintableRune(int32_t r);

// The first n bytes of s (all of s when it is shorter).
std::string truncateBytes(std::string_view s, size_t n);

// Whether a code point is Unicode white space (tab, line feed, vertical tab,
// form feed, carriage return, blank, U+0085, U+00A0 and the Zs, Zl and Zp
// characters).
bool isSpaceRune(int32_t r);

// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// `s` with the ASCII letters A-Z in lower case; every other byte unchanged.
std::string lowerAscii(std::string_view s);
// Whether `a` and `b` are equal when ASCII letters are compared without
// regard to case (other bytes exactly).
bool equalFoldAscii(std::string_view a, std::string_view b);

// "5s", "1.5s", "200ms": durations in the short form the logs use.
std::string shortDuration(std::chrono::milliseconds d);

}  // namespace orv
