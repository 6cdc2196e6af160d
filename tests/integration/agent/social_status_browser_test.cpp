// The status page in real headless Chromium: what the user finally sees
// after the page's checks have run.
#include <gmock/gmock.h>

#include <atomic>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "social_fixture.hpp"

namespace orv::agent::social::testing {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

class SocialStatusBrowserTest : public SocialServerTest {
 protected:
  // Atomic because the server's threads add to it while the test's thread reads it.
  std::atomic<int> egressRequests{0};

  void SetUp() override {
    SocialServerTest::SetUp();
    srv.setPreRouting([this](const http::Request& req, http::Response&) {
      const std::string suffix = "/egress";
      // The length is checked first: for a path shorter than the suffix the subtraction would wrap
      // around and compare would throw.
      if (req.path.size() >= suffix.size() && req.path.compare(req.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        ++egressRequests;
      }
      // The request is only counted; the normal routes still answer it.
      return http::Verdict::unhandled;
    });
  }
};

TEST_F(SocialStatusBrowserTest, SuccessShowsExitAddressAndLabelWithHostileNameShownLiterally) {
  mainTunnelUp("ORD-1", "127.0.0.1:1080");
  agent.ops.detectEgress = [](const std::string&) -> Result<EgressInfo> {
    return EgressInfo{"203.0.113.7", "美国", "加州", "洛杉矶", "美国 · 洛杉矶"};
  };
  // The value written tells which payload ran: 1 the script, 2 the image. The trailing &amp; shows
  // whether text that already looks escaped is escaped again.
  const std::string hostile =
      R"x(</title><script>document.documentElement.setAttribute("data-pwned","1")</script>)x"
      R"x(<img src=x onerror="document.documentElement.setAttribute('data-pwned','2')">&amp;)x";
  json::Value body = {{"displayName", hostile}, {"cloudOrderNo", "ORD-1"}, {"serviceName", "美国<专线>"}};
  const std::string id = create(json::dump(body));
  ASSERT_EQ(call("POST", "/social/accounts/" + id + "/open", R"({"erp": "http://127.0.0.1:9", "token": "t"})").status,
            200);

  const std::string dom = finalDom(statusPageURL(agent.settings.listenAddr, id));
  EXPECT_THAT(dom, HasSubstr(R"(<div id="badge" class="badge ok">✅ 已通过代理</div>)"));
  EXPECT_THAT(dom, HasSubstr(R"(<div id="ip" class="ip">203.0.113.7</div>)"));
  EXPECT_THAT(dom, HasSubstr(R"(<div id="geo" class="geo">美国 · 洛杉矶</div>)"));
  EXPECT_THAT(dom, HasSubstr("<title>代理状态 · &lt;/title&gt;&lt;script&gt;document.documentElement"));
  EXPECT_THAT(dom, HasSubstr("当前账号\u3000<b>&lt;/title&gt;&lt;script&gt;"));
  EXPECT_THAT(dom, HasSubstr("出口\u3000<b>美国&lt;专线&gt;</b>"));
  // The name's literal &amp; must come out as &amp;amp;; a plain &amp; would mean it had been read
  // as markup.
  EXPECT_THAT(dom, HasSubstr("&amp;amp;</b>"));
  // The equals sign matters: the name shown as text contains data-pwned too, but only an attribute
  // that was really set is followed by "=".
  EXPECT_THAT(dom, Not(HasSubstr("data-pwned=")));
  EXPECT_THAT(dom, Not(HasSubstr("<img")));
  // The first answer was good, so the page did not ask again.
  EXPECT_EQ(egressRequests.load(), 1);
}

TEST_F(SocialStatusBrowserTest, FailureAfterThreeAttemptsWithHostileIdKeptInsideTheScript) {
  // The quote would end a string in the page's script and the closing tag the script itself.
  const std::string hostileId =
      R"x(x"</script><script>document.documentElement.setAttribute("data-pwned","3")</script>)x";
  const std::string dom = finalDom(statusPageURL(agent.settings.listenAddr, hostileId));
  EXPECT_THAT(dom, HasSubstr(R"(<div id="badge" class="badge bad">⚠️ 暂时没查到出口</div>)"));
  EXPECT_THAT(dom, HasSubstr(R"(<div id="ip" class="ip">—</div>)"));
  EXPECT_THAT(dom, HasSubstr(R"(<div id="geo" class="geo">代理可能还在建立,请稍等几秒点「重新检测」。若持续如此请联系管理员。</div>)"));
  // With no stored account to name, the title falls back to a general label and does not repeat
  // the id.
  EXPECT_THAT(dom, HasSubstr("<title>代理状态 · 社媒账号</title>"));
  EXPECT_THAT(dom, Not(HasSubstr("data-pwned=")));
  EXPECT_EQ(egressRequests.load(), 3);
}

}  // namespace
}  // namespace orv::agent::social::testing
