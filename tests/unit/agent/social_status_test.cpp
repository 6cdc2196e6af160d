// The status page text and its script strings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/social/status_page.hpp"
#include "common/text.hpp"

namespace orv::agent::social {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SocialStatusTest, ScriptStringsCannotLeaveTheScript) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"acc_1", R"("acc_1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"</script><script>", R"("\u003c/script\u003e\u003cscript\u003e")"},
      {"&amp;", R"("\u0026amp;")"},
      {"\u2028\u2029\n", R"("\u2028\u2029\n")"},
      {"\xff", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsString(c.in), c.want) << c.in;
}

TEST(SocialStatusTest, PageCarriesNameRegionAndId) {
  const std::string page = socialStatusHTML("acc_1", "小号", "美国");
  EXPECT_THAT(page, HasSubstr("<html lang=\"zh-CN\">"));
  EXPECT_THAT(page, HasSubstr("<meta charset=\"utf-8\">"));
  EXPECT_THAT(page, HasSubstr("<title>代理状态 · 小号</title>"));
  EXPECT_THAT(page, HasSubstr("当前账号\u3000<b>小号</b>\u3000\u00b7\u3000出口\u3000<b>美国</b>"));
  EXPECT_THAT(page, HasSubstr("var ID = \"acc_1\";"));
  EXPECT_THAT(page, HasSubstr("id=\"badge\" class=\"badge\">正在确认代理出口…<"));
  EXPECT_THAT(page, HasSubstr("id=\"ip\" class=\"ip\">检测中…<"));
  EXPECT_THAT(page, HasSubstr("id=\"geo\" class=\"geo\"></div>"));
  EXPECT_THAT(page, HasSubstr(">重新检测</button>"));
  // Assigning to innerHTML would parse text as markup, so the page must not use it.
  EXPECT_THAT(page, Not(HasSubstr("innerHTML")));

  // An empty region removes the whole exit part with its separator, not just the name. An empty id
  // still gives a valid empty string in the script.
  const std::string noRegion = socialStatusHTML("", "社媒账号", "");
  EXPECT_THAT(noRegion, HasSubstr("当前账号\u3000<b>社媒账号</b></div>"));
  EXPECT_THAT(noRegion, Not(HasSubstr("出口\u3000<b>")));
  EXPECT_THAT(noRegion, HasSubstr("var ID = \"\";"));
}

TEST(SocialStatusTest, EscapedValuesStayEscaped) {
  const std::string name = htmlEscape("</title><script>x()</script>&");
  const std::string id = htmlEscape("\"</script><script>alert(1)</script>");
  const std::string page = socialStatusHTML(id, name, htmlEscape("<r>"));
  EXPECT_THAT(page, HasSubstr("<title>代理状态 · &lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;&amp;</title>"));
  EXPECT_THAT(page, HasSubstr("<b>&lt;r&gt;</b>"));
  EXPECT_THAT(page, HasSubstr("var ID = \"\\u0026#34;\\u0026lt;/script\\u0026gt;"));
  // The only script end tag is the page's own.
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
}

}  // namespace
}  // namespace orv::agent::social
