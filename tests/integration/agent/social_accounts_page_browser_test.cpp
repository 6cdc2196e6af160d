// The accounts page in real headless Chromium behind the agent's guard: the
// page's own requests carry its token and the stored accounts show, names
// as text. A screenshot goes to ORV_TEST_SCREENSHOT_DIR when it is set.
#include <gmock/gmock.h>

#include "agent/guard.hpp"
#include "agent/social/accounts_page.hpp"
#include "platform/env.hpp"
#include "social_fixture.hpp"

namespace orv::agent::social::testing {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(SocialServerTest, AccountsPageListsTheAccountsThroughTheGuard) {
  const GuardConfig cfg{"", agent.settings.listenAddr, port, agent.pageToken};
  srv.setPreRouting([cfg](const http::Request& req, http::Response& res) { return guardRequest(cfg, req, res); });
  create(R"({"displayName": "张伟 主号", "platform": "抖音", "loginName": "zhangwei", "cloudOrderNo": "ORD-1"})");
  create(R"({"displayName": "李娜", "platform": "小红书", "loginName": "lina@例子.cn", "cloudOrderNo": "ORD-2"})");
  create(R"({"displayName": "<img src=x onerror=alert(1)>", "platform": "tiktok", "cloudOrderNo": "ORD-3"})");

  const std::string url = "http://" + agent.settings.listenAddr + kAccountsPagePath;
  const std::string dom = finalDom(url);
  EXPECT_THAT(dom, HasSubstr("<td>张伟 主号</td><td>抖音</td><td>zhangwei</td><td>ORD-1</td><td>已关闭</td>"));
  EXPECT_THAT(dom, HasSubstr("<td>lina@例子.cn</td>"));
  EXPECT_THAT(dom, HasSubstr("<td>&lt;img src=x onerror=alert(1)&gt;</td>"));
  EXPECT_THAT(dom, Not(HasSubstr("<td>读取账号失败")));
  EXPECT_THAT(dom, HasSubstr("导出 CSV"));

  const std::string shots = platform::getEnv("ORV_TEST_SCREENSHOT_DIR");
  if (!shots.empty()) {
    (void)finalDom(url, shots + "/accounts-page.png");
    EXPECT_TRUE(fs::exists(platform::pathFromUtf8(shots) / "accounts-page.png"));
  }
}

}  // namespace
}  // namespace orv::agent::social::testing
