// An environment's archive with a real Firefox profile: headless Firefox in
// one environment keeps a cookie a local page set; the environment goes out
// as an archive and comes back as a new account, whose Firefox sends the
// cookie and whose page sees it.
#include <gmock/gmock.h>
#include <httplib.h>

#include <mutex>

#include "platform/program_procs.hpp"
#include "social_fixture.hpp"

namespace orv::agent::social::testing {
namespace {
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const fs::path kFirefoxDir = "/usr/lib/firefox-esr";
constexpr const char* kOpenBody = R"({"erp": "http://127.0.0.1:9", "token": "tok"})";

class SocialArchiveFirefoxTest : public SocialServerTest {
 protected:
  fs::path install, browser;
  // The account's site: sets its login cookie on the first visit only, and
  // records what every later visit sends and what its script sees.
  httplib::Server site;
  std::thread siteThread;
  int sitePort = 0;
  std::mutex mu;
  int visits = 0;
  std::vector<std::string> sentCookies, seenCookies;
  const std::string cookie = "orv_login=" + testkit::randomHex(8);
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env;

  void SetUp() override {
    SocialServerTest::SetUp();
    if (!fs::exists(kFirefoxDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
    install = dir / "firefox";
    ASSERT_TRUE(testkit::makePrivateInstall(kFirefoxDir, "firefox-esr", install));
    browser = install / "firefox-esr";
    fs::create_directories(dir / "home");
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"ORV_FIREFOX", platform::utf8Path(browser)},
             {"HOME", platform::utf8Path(dir / "home")},
             {"MOZ_HEADLESS", "1"},
             {"MOZ_CRASHREPORTER_DISABLE", "1"},
             {"MOZ_DISABLE_CONTENT_SANDBOX", "1"},
             {"MOZ_DISABLE_GMP_SANDBOX", "1"},
             {"MOZ_DISABLE_RDD_SANDBOX", "1"},
             {"MOZ_DISABLE_SOCKET_PROCESS_SANDBOX", "1"}}) {
      env.push_back(std::make_unique<testkit::ScopedEnv>(k, v));
    }
    // A template a test machine's Firefox starts on without questions.
    writeAll(app / "profile" / "user.js",
             "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
             "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
             "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
             "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
             "user_pref(\"app.update.auto\", false);\n");

    site.Get("/page", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      if (visits++ == 0) {
        res.set_header("Set-Cookie", cookie + "; Max-Age=86400; Path=/");
      } else {
        sentCookies.push_back(req.get_header_value("Cookie"));
      }
      res.set_content(
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>site</title></head><body><script>"
          "fetch('/seen?c=' + encodeURIComponent(document.cookie));</script></body></html>",
          "text/html; charset=utf-8");
    });
    site.Get("/seen", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seenCookies.push_back(req.get_param_value("c"));
      res.set_content("ok", "text/plain");
    });
    sitePort = site.bind_to_any_port("127.0.0.1");
    ASSERT_GT(sitePort, 0);
    siteThread = std::thread([this] { site.listen_after_bind(); });
    // The environments share the main tunnel, whose SOCKS5 port nothing
    // serves: the site on loopback is reached directly, nothing else is.
    mainTunnelUp("ORD-1", "127.0.0.1:" + std::to_string(testkit::freeLoopbackPort()));
  }

  void TearDown() override {
    SocialServerTest::TearDown();
    site.stop();
    if (siteThread.joinable()) siteThread.join();
    // Content processes of this private installation that outlived it.
    if (!browser.empty()) {
      if (auto ids = platform::programProcessIDs(platform::utf8Path(browser), false)) {
        for (int pid : *ids) (void)platform::killProcessId(pid);
      }
    }
    env.clear();
  }

  std::vector<int> firefoxProcesses() {
    auto ids = platform::programProcessIDs(platform::utf8Path(browser), false);
    return ids ? std::vector<int>(ids->begin(), ids->end()) : std::vector<int>{};
  }

  bool waitWhileFirefoxWorks(const std::function<bool()>& pred) {
    return testkit::eventuallyWhileWorking(pred, [this] { return firefoxProcesses(); }, 60s, 5min);
  }

  // Whether the profile's cookie store holds the cookie (its database or
  // the database's write-ahead log).
  bool cookieStored(const fs::path& profile) {
    for (const char* f : {"cookies.sqlite", "cookies.sqlite-wal"}) {
      if (fs::exists(profile / f) && readAll(profile / f).find(cookie.substr(cookie.find('=') + 1)) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  void closeAndWait(const std::string& id) {
    call("POST", "/social/accounts/" + id + "/close");
    ASSERT_TRUE(eventually([&] { return !running(id); }, 60s));
  }
};

TEST_F(SocialArchiveFirefoxTest, RestoredEnvironmentOpensAndItsPageSeesTheCookie) {
  const std::string site_ = "http://127.0.0.1:" + std::to_string(sitePort) + "/page";
  const std::string id = create(json::dump(json::Value{{"displayName", "张伟"}, {"cloudOrderNo", "ORD-1"}, {"defaultUrl", site_}}));
  Reply opened = call("POST", "/social/accounts/" + id + "/open", kOpenBody);
  ASSERT_EQ(opened.status, 200) << opened.raw;
  const auto profile = storePath(m->store().profileDir(id));
  ASSERT_TRUE(waitWhileFirefoxWorks([&] { return cookieStored(profile); })) << "the cookie never reached the profile";
  ASSERT_NO_FATAL_FAILURE(closeAndWait(id));

  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(120, 0);
  auto archive = cli.Get(("/social/accounts/" + id + "/archive").c_str());
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->status, 200) << archive->body;
  // A real profile is larger than the 1 MiB the other routes take.
  RecordProperty("archive_bytes", std::to_string(archive->body.size()));

  // The account is gone from this machine; its archive comes back as a new one.
  ASSERT_EQ(call("DELETE", "/social/accounts/" + id + "?purge=1").status, 200);
  auto imported = cli.Post("/social/accounts/import-archive", archive->body, "application/zip");
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200) << imported->body;
  auto reply = json::parseFirst(imported->body);
  ASSERT_TRUE(reply.ok());
  const std::string restored = (*reply)["account"]["id"];
  ASSERT_NE(restored, id);

  Reply again = call("POST", "/social/accounts/" + restored + "/open", kOpenBody);
  ASSERT_EQ(again.status, 200) << again.raw;
  ASSERT_TRUE(waitWhileFirefoxWorks([&] {
    std::lock_guard lock(mu);
    // The first environment's page has reported once already.
    return seenCookies.size() >= 2 && !sentCookies.empty();
  })) << "the restored environment never showed its page";
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(sentCookies.front(), HasSubstr(cookie));
    EXPECT_THAT(seenCookies.back(), HasSubstr(cookie));
  }
  ASSERT_NO_FATAL_FAILURE(closeAndWait(restored));
}

}  // namespace
}  // namespace orv::agent::social::testing
