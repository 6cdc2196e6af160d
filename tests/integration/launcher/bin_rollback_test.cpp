// The bundle update's way back, with the real launcher and the real agent:
// an update whose agent exits at once, never listens, or listens but does
// not stay healthy through its first start's window (dies, or answers
// /status wrongly) is rolled back and
// the previous agent runs; that version is skipped until a newer one is
// published; and a launcher killed at any moment of an update or of a
// rollback leaves "bin" whole for the next start, with nothing left over.
//
// An applied update ends running agents by image name. On Linux every
// launcher here runs in its own process namespace, so that end reaches only
// the agents of that run, never an agent of another program on this machine;
// ending the launcher ends its namespace and everything in it.
#include <map>
#include <mutex>
#include <random>

#include "common/json.hpp"
#include "launcher/update/bin_rollback.hpp"
#include "launcher_fixture.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/portprobe.hpp"
#include "platform/search_path.hpp"

namespace orv::launcher::testing {
namespace {

// Name in "bin" -> content ("<folder>" for a folder). Compared with == and
// shown by describeDifference: the agent is tens of MiB, and the test
// framework's own printing of such values takes far more memory than a
// machine has.
using Files = std::map<std::string, std::string>;

// Everything in `dir`, one level and below, by path relative to it.
Files folderContent(const fs::path& dir) {
  Files out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = u8(fs::relative(it->path(), dir));
    out[rel] = it->is_directory() ? std::string("<folder>") : readAll(it->path());
  }
  return out;
}

// What differs between two folder contents, for a failure message.
std::string describeDifference(const Files& got, const Files& want) {
  std::string out;
  for (const auto& [name, content] : got) {
    auto it = want.find(name);
    if (it == want.end()) {
      out += "  extra: " + name + "\n";
    } else if (it->second != content) {
      out += "  differs: " + name + " (" + std::to_string(content.size()) + " bytes, want " +
             std::to_string(it->second.size()) + ")\n";
    }
  }
  for (const auto& [name, content] : want) {
    if (!got.count(name)) out += "  missing: " + name + "\n";
  }
  return out;
}

// The launcher's log lines, one per line, for a failure message.
std::string describeLines(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += "  " + l + "\n";
  return all;
}

// The patterns match lines of `lines` in this order (others may come between).
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  const std::string all = describeLines(lines);
  size_t at = 0;
  for (const auto& p : patterns) {
    const std::regex re(p);
    while (at < lines.size() && !std::regex_match(lines[at], re)) ++at;
    ASSERT_LT(at, lines.size()) << "no line matching " << p << " in order in\n" << all;
    ++at;
  }
}

// A program folder whose "bin" holds version 1.0 (the real agent and a
// tunnel program's stand-in file), a data folder, and an update server whose
// manifest and files the test sets.
class UpdateBundle {
 public:
  // The launcher ends agents by image name with their trees.
  const testkit::TreeKillStandIn treeKill;
  TempDir dir;
  fs::path root = dir.path / "prog";
  fs::path bin = root / "bin";
  fs::path dataBase = dir.path / "data home";
  fs::path data = dataBase / "Orvane";
  fs::path out = dir.path / "launcher.out";
  const std::string agentName = exe("orv-agent");
  const std::string oldAgent = readAll(testBin("orv-agent"));

  UpdateBundle() {
    // Each case starts agents on the one fixed address: the agent of the case
    // before, on a busy machine, may still be letting go of it, and a stand-in
    // that cannot listen would fail for another reason than its own.
    EXPECT_TRUE(testkit::eventually([] { return platform::tcpListenable(1081); }, std::chrono::seconds(30)))
        << "127.0.0.1:1081 is still held by another program";
    copyProgram(testBin("orv-launcher"), root / exe("orv-launcher"));
    writeAll(root / "profile" / "user.js", "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n");
    server_.srv().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(manifest_, "application/json");
    });
    server_.srv().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++downloads_;
      auto it = served_.find(req.matches[1].str());
      if (it == served_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.start();
    resetBin();
    publishNothingNewer();
  }

  // "bin" as version 1.0 left it, and nothing else in it.
  void resetBin() {
    fs::remove_all(bin);
    fs::create_directories(bin);
    writeAll(bin / agentName, oldAgent);
    fs::permissions(bin / agentName, fs::perms(0755));
    writeAll(bin / "hysteria", "old tunnel");
    writeAll(bin / ".bin-version", "1.0");
  }
  Files oldFiles() const { return {{agentName, oldAgent}, {"hysteria", "old tunnel"}, {".bin-version", "1.0"}}; }

  // Publishes `version` with these files, in this order.
  void publish(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files) {
    json::Value list = json::Value::array();
    std::lock_guard lock(mu_);
    for (const auto& [name, content] : files) {
      const std::string key = version + "/" + name;
      served_[key] = content;
      list.push_back({{"name", name}, {"url", server_.url("/files/" + key)}, {"sha256", platform::sha256Hex(content)}});
    }
    manifest_ = json::dump(json::Value{{"version", version}, {"files", list}});
  }
  void publishNothingNewer() { publish("0", {}); }
  int downloads() {
    std::lock_guard lock(mu_);
    return downloads_;
  }

  // Added to every run's environment (the launcher's agents inherit it).
  std::vector<std::string> extraEnv;

  std::vector<std::string> env() const {
    std::vector<std::string> vars = {"ORV_BIN_MANIFEST_URL=" + server_.url("/manifest.json"),
                                     "ORV_ACCOUNT_EXTENSION_LATEST_URL=http://127.0.0.1:9/latest.json",
                                     "ORV_BIN_HEALTH_WINDOW_MS=" + std::to_string(kHealthWindowMs)};
    vars.insert(vars.end(), extraEnv.begin(), extraEnv.end());
    return launcherEnv(dir.path / "home", dataBase, vars);
  }
  // The updated agent's health window here: shorter than a user's, longer
  // than the stand-in that dies takes to die.
  static constexpr int kHealthWindowMs = 4000;

  // The launcher, started on its own (on Linux in a process namespace of
  // its own that ends with it).
  platform::ProcessGuard start() const {
    const std::string launcher = u8(root / exe("orv-launcher"));
#ifdef _WIN32
    auto p = testkit::startLogged(launcher, {}, env(), u8(out));
#else
    const std::string unshare = platform::findOnSearchPath("unshare");
    EXPECT_FALSE(unshare.empty()) << "unshare is not on PATH";
    auto p = testkit::startLogged(unshare, {"-p", "-f", "--mount-proc", "--kill-child", launcher}, env(), u8(out));
#endif
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p) return {};
    return std::move(p).value();
  }

  // Runs the launcher to its end; whether it ended in time with status 0.
  bool run() const {
    auto g = start();
    if (!g.has()) return false;
    auto status = g->waitFor(120s);
    EXPECT_TRUE(status.has_value()) << "the launcher did not end";
    return status && status->success();
  }

  std::vector<std::string> lines() const { return launcherLines(data / "launcher.log"); }
  void clearLog() const {
    std::error_code ec;
    fs::remove(data / "launcher.log", ec);
  }

 private:
  TestServer server_;
  std::mutex mu_;
  std::string manifest_;
  std::map<std::string, std::string> served_;
  int downloads_ = 0;
};

struct BrokenAgentCase {
  std::string name;
  std::string program;  // the new bundle's agent
  std::string failure;  // how the launcher names the failed start
  std::string agentLine;
  std::string fakeAgentMode;  // ORV_TEST_FAKE_AGENT, for orv-test-fake-agent
  friend void PrintTo(const BrokenAgentCase& c, std::ostream* os) {
    *os << c.name << " (agent " << c.program << ", failure \"" << c.failure << "\")";
  }
};

class BrokenUpdate : public ::testing::TestWithParam<BrokenAgentCase> {};

// The new agent fails its first start: the previous files come back, the
// previous agent runs, the version is skipped on later starts, and a newer
// version is applied and confirmed.
TEST_P(BrokenUpdate, IsRolledBackSkippedAndANewerOneApplies) {
  ASSERT_FALSE(agentAddressOpen());
  const BrokenAgentCase& c = GetParam();
  UpdateBundle b;
  if (!c.fakeAgentMode.empty()) b.extraEnv = {"ORV_TEST_FAKE_AGENT=" + c.fakeAgentMode};
  b.publish("2.0", {{b.agentName, readAll(testBin(c.program))}, {"hysteria", "new tunnel"}, {"extra", "added"}});
  ASSERT_TRUE(b.run());
  expectInOrder(b.lines(), {
                               R"(bin update: applied bundle version 2\.0 \(3/3 binaries\))",
                               R"(started orv-agent pid=\d+)",
                               c.agentLine,
                               R"(bin update: the agent of version 2\.0 did not start \()" + c.failure +
                                   R"(\); restoring version 1\.0)",
                               R"(bin update: restored version 1\.0)",
                               R"(bin update: version 2\.0 is skipped until a newer one is published)",
                               R"(started orv-agent pid=\d+)",
                               R"(orv-agent listening on 127\.0\.0\.1:1081)",
                           });
  Files want = b.oldFiles();
  want[".failed-version"] = "2.0";
  EXPECT_TRUE(folderContent(b.bin) == want) << describeDifference(folderContent(b.bin), want);
  EXPECT_FALSE(agentAddressOpen());

  // The next start does not download it again.
  b.clearLog();
  const int downloads = b.downloads();
  ASSERT_TRUE(b.run());
  EXPECT_EQ(b.downloads(), downloads);
  expectInOrder(b.lines(), {R"(bin update: version 2\.0 is skipped: its agent did not start \(waiting for a newer one\))",
                            R"(orv-agent listening on 127\.0\.0\.1:1081)"});
  EXPECT_TRUE(folderContent(b.bin) == want) << describeDifference(folderContent(b.bin), want);

  // A newer version is applied, and its start confirms it.
  b.clearLog();
  const std::string newAgent = b.oldAgent + "\nversion 2.1";  // still the agent: the system ignores the tail
  b.publish("2.1", {{b.agentName, newAgent}, {"hysteria", "newer tunnel"}});
  ASSERT_TRUE(b.run());
  expectInOrder(b.lines(), {R"(bin update: applied bundle version 2\.1 \(2/2 binaries\))",
                            R"(orv-agent listening on 127\.0\.0\.1:1081)",
                            R"(bin update: version 2\.1 confirmed, its agent started; previous files removed)"});
  const Files applied = {{b.agentName, newAgent}, {"hysteria", "newer tunnel"}, {".bin-version", "2.1"}};
  EXPECT_TRUE(folderContent(b.bin) == applied) << describeDifference(folderContent(b.bin), applied);
}

INSTANTIATE_TEST_SUITE_P(
    Agents, BrokenUpdate,
    ::testing::Values(
        // Without its arguments the tunnel stand-in ends at once.
        BrokenAgentCase{"ExitsAtOnce", "orv-test-fake-tunnel", "exited at once", R"(orv-agent exited: .*)"},
        BrokenAgentCase{"NeverListens", "orv-test-sleeper", "did not open its address in time",
                        R"(orv-agent did not open 127\.0\.0\.1:1081 in time)"},
        // Listening is not health: one accept would have confirmed these.
        BrokenAgentCase{"DiesSoonAfterListening", "orv-test-fake-agent",
                        R"(it ended within its first 4s: exit status 3)", R"(orv-agent exited: exit status 3)",
                        "dies-after 1500"},
        BrokenAgentCase{"AnswersStatusWrongly", "orv-test-fake-agent",
                        R"(its /status answered 500 Internal Server Error)",
                        R"(orv-agent listening on 127\.0\.0\.1:1081)", "wrong-status"}),
    [](const ::testing::TestParamInfo<BrokenAgentCase>& info) { return info.param.name; });

// How many kill runs: ORV_BIN_KILL_RUNS when set (the load script asks for
// many), else a few.
int killRuns() {
  const int n = std::atoi(platform::getEnv("ORV_BIN_KILL_RUNS").c_str());
  return n > 0 ? n : 4;
}

// The launcher is killed at a random moment of an update (good or broken)
// or of its rollback; a normal start follows. "bin" is then exactly the old
// version (with the failed version recorded when the new agent was tried)
// or exactly the new one, with nothing left over.
TEST(BinUpdateKills, EveryKillLeavesAWholeFolderForTheNextStart) {
  ASSERT_FALSE(agentAddressOpen());
  const unsigned seed = platform::hasEnv("ORV_BIN_KILL_SEED")
                            ? static_cast<unsigned>(std::atoll(platform::getEnv("ORV_BIN_KILL_SEED").c_str()))
                            : std::random_device{}();
  std::printf("seed %u (ORV_BIN_KILL_SEED replays it)\n", seed);
  std::mt19937 rng(seed);
  UpdateBundle b;
  const std::string brokenAgent = readAll(testBin("orv-test-sleeper"));
  std::map<std::string, int> killedAt;  // the journal's stage when the kill came
  const int runs = killRuns();
  for (int i = 0; i < runs; ++i) {
    const bool broken = i % 2 == 1;
    const std::string version = "2." + std::to_string(i);
    SCOPED_TRACE("run " + std::to_string(i) + (broken ? " (broken agent)" : " (good agent)") + " version " + version);
    b.resetBin();
    b.clearLog();
    const std::string newAgent = broken ? brokenAgent : b.oldAgent + "\nversion " + version;
    b.publish(version, {{"hysteria", "new tunnel " + version}, {b.agentName, newAgent}, {"extra", "added " + version}});
    {
      platform::ProcessGuard launcher = b.start();
      ASSERT_TRUE(launcher.has());
      // Three ways to pick the moment: any time of the whole run; just
      // after the journal appears (replacing); just after a rollback begins
      // (broken) or the new files are all in (good: the agent's first start
      // and the confirmation).
      const int way = (i / 2) % 3;
      const fs::path journal = b.bin / kJournalFile;
      const auto logSays = [&](const std::string& part) {
        for (const auto& l : b.lines()) {
          if (l.find(part) != std::string::npos) return true;
        }
        return false;
      };
      if (way == 1) {
        (void)testkit::eventually([&] { return fs::exists(journal) || launcher->tryWait().has_value(); }, 60s, 1ms);
      } else if (way == 2) {
        const std::string awaited = broken ? "restoring version" : "applied bundle version";
        (void)testkit::eventually([&] { return logSays(awaited) || launcher->tryWait().has_value(); }, 60s, 1ms);
      }
      const int spreadMs = way == 0 ? (broken ? 12000 : 4000) : (way == 2 && !broken ? 1500 : 40);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, spreadMs)(rng)));
      std::string stage = "no update under way";
      if (auto text = platform::readFile(u8(journal)); text) {
        const auto at = text->find("\"stage\":\"");
        if (at != std::string::npos) stage = text->substr(at + 9, text->find('"', at + 9) - at - 9);
      }
      if (launcher->tryWait()) stage = "after the launcher's end";
      ++killedAt[stage];
      // Progress, for a run that hangs: the test's output is all there is.
      std::printf("run %d (%s): killed at: %s\n", i, broken ? "broken agent" : "good agent", stage.c_str());
      std::fflush(stdout);
      (void)launcher->kill();
      ASSERT_TRUE(launcher->waitFor(30s).has_value());
    }
#ifndef _WIN32
    // Its namespace ended with it, agent included.
    ASSERT_TRUE(eventually([] { return !agentAddressOpen(); }, 30s));
#endif
    // (On Windows the killed launcher's agent may outlive it; the next start
    // ends it by image name, as it would a crashed run's.)

    b.publishNothingNewer();
    const bool ended = b.run();
    std::printf("run %d: the next start %s\n", i, ended ? "ended" : "did not end well");
    std::fflush(stdout);
    ASSERT_TRUE(ended) << describeLines(b.lines());
    const Files got = folderContent(b.bin);
    Files old = b.oldFiles();
    Files oldWithFailure = old;
    oldWithFailure[".failed-version"] = version;
    const Files applied = {
        {b.agentName, newAgent}, {"hysteria", "new tunnel " + version}, {"extra", "added " + version},
        {".bin-version", version}};
    const bool whole = got == old || (broken && got == oldWithFailure) || (!broken && got == applied);
    EXPECT_TRUE(whole) << "against the old version:\n"
                       << describeDifference(got, old) << "against the new one:\n"
                       << describeDifference(got, applied);
    // The agent the folder holds now ran.
    expectInOrder(b.lines(), {R"(orv-agent listening on 127\.0\.0\.1:1081)"});
    EXPECT_FALSE(agentAddressOpen());
  }
  for (const auto& [stage, n] : killedAt) std::printf("killed %d times at: %s\n", n, stage.c_str());
}

}  // namespace
}  // namespace orv::launcher::testing
