#include <gtest/gtest.h>

#include "common/text.hpp"

namespace orv {
namespace {

TEST(TextTest, GoQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("\0", 1), R"("\x00")"},
      {"zh-CN, 中文", "\"zh-CN, 中文\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},              // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc2\xa0", R"("\u00a0")"},          // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.in;
}

// Outside text in a log line stays as it is when plain, and is quoted as soon
// as it could end the line or pass for the message around it.
TEST(TextTest, QuoteUnlessPlain) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Japan", "Japan"},
      {"美国", "美国"},
      {"203.0.113.10", "203.0.113.10"},
      {"private range", "private range"},
      {"", R"("")"},
      {"1.2.3.4\nforged line", R"("1.2.3.4\nforged line")"},
      {"Japan), now 1.2.3.4 (\"X", R"("Japan), now 1.2.3.4 (\"X")"},
      {"back\\slash", R"("back\\slash")"},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteUnlessPlain(c.in), c.want) << c.in;
}

TEST(TextTest, UrlQueryEscape) {
  EXPECT_EQ(urlQueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  // A blank becomes a plus sign, so a real plus has to be written as %2B to stay distinct.
  EXPECT_EQ(urlQueryEscape("a b&c=d/e?f#g+"), "a+b%26c%3Dd%2Fe%3Ff%23g%2B");
  EXPECT_EQ(urlQueryEscape("订单"), "%E8%AE%A2%E5%8D%95");
}

TEST(TextTest, HtmlEscapeAndTruncate) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(truncateBytes("abcdef", 3), "abc");
  EXPECT_EQ(truncateBytes("ab", 200), "ab");
  // Bytes, not characters: a multi-byte character may be cut.
  EXPECT_EQ(truncateBytes("\xE4\xB8\xAD", 1), "\xE4");
}

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u00a0\u3000x\u2028\u0085", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\xff ", "\xff"},      // invalid bytes stay
      {" \v\f ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orv
