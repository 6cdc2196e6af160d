// The launcher's preparation (profile, bundle update) as a real process:
// signals and kills while it prepares, and a profile that cannot be made.
#include <atomic>

#include "launcher_fixture.hpp"

namespace orv::launcher::testing {
namespace {

#ifndef _WIN32

const std::string kStarted = R"(started orv-agent pid=\d+)";
const std::string kListening = R"(orv-agent listening on 127\.0\.0\.1:1081)";

// What a launcher run must leave whatever ended it: no download's file in
// "bin", no half-made profile, nothing running.
void expectNothingLeft(const Bundle& b) {
  EXPECT_TRUE(namesContaining(b.root / "bin", ".download-").empty());
  EXPECT_FALSE(fs::exists(b.data / "profile.incomplete"));
  EXPECT_TRUE(readBrowserRecords(b.records).empty());
  EXPECT_FALSE(agentAddressOpen());
}

// A signal while the launcher prepares: the step in progress is finished or
// undone (a download stops and its file goes), nothing more is started, and
// the launcher ends at once with success.
TEST(LauncherPrepare, ASignalWhilePreparingUndoesTheStepAndStartsNothing) {
  const struct {
    const char* name;
    const char* stalledPath;  // the request that hangs
    std::vector<std::string> lines;
  } cases[] = {
      {"during the bundle manifest's fetch", "/manifest.json",
       {"launcher start", "received terminated, exiting", "bin update: stopped, the launcher is ending"}},
      {"during a bundle file's download", "/agent",
       {"launcher start", "received terminated, exiting",
        "bin update: orv-agent: write temp: stopped: the launcher is ending"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    if (std::string_view(c.stalledPath) == "/manifest.json") {
      server.serveStalled("/manifest.json", R"({"files":[]})");
    } else {
      server.serveStalled("/agent", std::string(1024 * 1024, 'a'));
      server.srv().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"version":"9","files":[{"name":"orv-agent","url":")" + server.url("/agent") +
                            R"(","sha256":")" + std::string(64, 'a') + R"("}]})",
                        "application/json");
      });
    }
    server.start();
    Bundle b;
    b.useTestBrowser();
    const std::string agentBefore = readAll(b.root / "bin" / exe("orv-agent"));
    auto env = b.env();
    std::erase_if(env, [](const std::string& e) { return e.rfind("ORV_BIN_MANIFEST_URL=", 0) == 0; });
    env.push_back("ORV_BIN_MANIFEST_URL=" + server.url("/manifest.json"));
    auto launcher = b.start(env);
    ASSERT_TRUE(launcher.has());
    ASSERT_TRUE(eventually(
        [&] {
          return std::string_view(c.stalledPath) == "/manifest.json"
                     ? server.requests.load() > 0
                     : !namesContaining(b.root / "bin", ".download-").empty();
        },
        30s));
    EXPECT_FALSE(launcher->terminate());
    auto status = launcher->waitFor(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->describe();
    expectLines(b.lines(), c.lines);
    EXPECT_EQ(readAll(b.root / "bin" / exe("orv-agent")), agentBefore);
    expectNothingLeft(b);
  }
}

// A browser is never started on a profile whose proxy settings (user.js) are
// not in place; the agent's run is otherwise unchanged.
TEST(LauncherPrepare, NoBrowserOnAProfileWithoutItsProxySettings) {
  const struct {
    const char* name;
    std::function<void(Bundle&)> setUp;
    std::string prepareLine;
    std::string refusal;
  } cases[] = {
      {"the template's copy fails part way",
       [](Bundle& b) { testkit::makeDeepTree(b.root / "profile" / "deep", 30); },
       "failed to prepare mutable profile: copy the profile template: .*",
       "firefox not started: the profile has no readable user.js"},
      {"a file stands where the profile goes",
       [](Bundle& b) { writeAll(b.data / "profile", "not a folder"); },
       "failed to prepare mutable profile: .*", "firefox not started: the profile has no readable user.js"},
      {"the template has no user.js", [](Bundle& b) { fs::remove(b.root / "profile" / "user.js"); }, "",
       "firefox not started: the template profile has no readable user.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b;
    b.useTestBrowser();
    c.setUp(b);
    auto status = b.run(b.env());
    if (fs::exists(b.root / "profile" / "deep")) testkit::removeDeepTree(b.root / "profile" / "deep", 30);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->describe();
    std::vector<std::string> want = {"launcher start"};
    if (!c.prepareLine.empty()) want.push_back(c.prepareLine);
    want.insert(want.end(), {R"(bin update: .*)", kStarted, kListening, c.refusal});
    expectLines(b.lines(), want);
    expectNothingLeft(b);
    EXPECT_FALSE(processAlive(numberAfter(b.lines(), "started orv-agent pid=")));
  }
}

// Kills while the first copy of a large template runs: whenever the kill
// lands, no profile or a complete one is left, and the next run completes it.
TEST(LauncherPrepare, AKillDuringTheFirstCopyNeverLeavesAPartProfile) {
  Bundle b;
  const int kFiles = 400;
  const std::string chunk(128 * 1024, 'p');
  for (int i = 0; i < kFiles; ++i) writeAll(b.root / "profile" / "chrome" / ("f" + std::to_string(i)), chunk);
  auto complete = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(b.data / "profile" / "chrome", ec)) {
      if (fs::file_size(e.path(), ec) == chunk.size()) ++n;
    }
    return n == kFiles && readAll(b.data / "profile" / "user.js") == readAll(b.root / "profile" / "user.js");
  };
  int killedMidCopy = 0;
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(b.data / "profile");
    auto launcher = b.start(b.env());
    ASSERT_TRUE(launcher.has());
    // Killed as soon as the copy shows, under either name.
    while (!fs::exists(b.data / "profile.incomplete") && !fs::exists(b.data / "profile") && !launcher->tryWait()) {
    }
    if (!fs::exists(b.data / "profile")) ++killedMidCopy;
    EXPECT_FALSE(launcher->kill());
    ASSERT_TRUE(launcher->waitFor(10s).has_value());
    EXPECT_TRUE(!fs::exists(b.data / "profile") || complete()) << "round " << round;
  }
  // The kills are meant to land mid-copy; when none did, the test shows nothing.
  EXPECT_GT(killedMidCopy, 0);
  auto status = b.run(b.env());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(complete());
  expectNothingLeft(b);
}

#endif  // !_WIN32

}  // namespace
}  // namespace orv::launcher::testing
