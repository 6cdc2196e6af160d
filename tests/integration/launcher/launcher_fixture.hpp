#pragma once
// The launcher as a real process: a temporary program folder with the real
// orv-launcher and orv-agent, a test browser, a data folder, and a private
// display when a test needs one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "browser_record.hpp"
#include "launcher/agent.hpp"
#include "launcher/launcher.hpp"
#include "launcher_test_support.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/program_procs.hpp"
#include "test_display.hpp"

namespace orv::launcher::testing {

using namespace std::chrono_literals;

// A program built with the tests, with the system's program suffix.
inline std::string testBin(const std::string& name) { return testkit::testProgram(name); }

// A program's file name on this system ("firefox", "firefox.exe").
inline std::string exe(const std::string& name) { return testkit::exeName(name); }
// The program suffix as a pattern ("", "\\.exe").
inline std::string exePattern() {
  return std::regex_replace(std::string(platform::kExeSuffix), std::regex(R"(\.)"), R"(\.)");
}

// The variables a launcher run finds its data folder through.
#ifdef _WIN32
inline const std::vector<std::string> kDataBaseVars = {"LOCALAPPDATA"};
#else
inline const std::vector<std::string> kDataBaseVars = {"HOME", "XDG_DATA_HOME"};
#endif

// A path as UTF-8 text: the form every program and platform call takes.
inline std::string u8(const fs::path& p) { return platform::utf8Path(p); }

inline void copyProgram(const std::string& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(platform::pathFromUtf8(from), to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

// Waits until `cond` holds or `limit` has passed; the final value of `cond`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

using testkit::TestDisplay;

// Whether a process is running (an ended one not yet reaped counts as ended).
inline bool processAlive(int pid) { return pid > 0 && platform::processRunning(pid); }

// Ends, by pid, a process this test caused but does not hold as a child
// (a browser's forked process, a process started by the launcher).
// Windows hands an ended process's id to a new process soon (under Wine
// after 256 more ids, threads' included, are freed), so there a process is
// ended only while it still runs one of `programs`, if any are named.
struct PidGuard {
  std::vector<int> pids;
  std::vector<fs::path> programs;
  ~PidGuard() {
    for (int pid : pids) {
      if (processAlive(pid) && runsOurProgram(pid)) (void)platform::killProcessId(pid);
    }
  }
  bool runsOurProgram([[maybe_unused]] int pid) const {
#ifdef _WIN32
    if (programs.empty()) return true;
    for (const auto& p : programs) {
      auto target = platform::programMatchPath(u8(p));
      if (!target) continue;
      if (auto same = platform::processPathMatches(pid, *target); same && *same) return true;
    }
    return false;
#else
    return true;
#endif
  }
};

// The launcher's own lines of launcher.log without their time stamp (the
// agent's lines, in its own format, are left out).
inline std::vector<std::string> launcherLines(const fs::path& log) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(readAll(log));
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, stamp)) out.push_back(m[1]);
  }
  return out;
}

// Every line matches its pattern, in order, and nothing else is there.
inline void expectLines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  std::string all;
  for (const auto& l : lines) all += "  " + l + "\n";
  ASSERT_EQ(lines.size(), patterns.size()) << all;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << "line " << i << ": " << lines[i] << "\n"
                                                                     << all;
  }
}

// The first decimal number after `prefix` in one of the lines, or 0.
inline int numberAfter(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) return std::atoi(l.c_str() + prefix.size());
  }
  return 0;
}

using orv::testing::readBrowserRecord;
using orv::testing::readBrowserRecords;

// The environment of a launcher run with `vars`: the data folder under
// `dataBase` through XDG_DATA_HOME (on Windows LOCALAPPDATA). On Windows it
// is this process's environment with these changes: a Windows program needs
// the system's own variables, and under Wine DISPLAY names where windows are
// drawn.
inline std::vector<std::string> launcherEnv([[maybe_unused]] const fs::path& home, const fs::path& dataBase,
                                            std::vector<std::string> vars) {
#ifdef _WIN32
  vars.insert(vars.begin(), "LOCALAPPDATA=" + u8(dataBase));
  return platform::withEnvironment(platform::environment(), vars);
#else
  vars.insert(vars.begin(), {"PATH=" + platform::getEnv("PATH"), "HOME=" + u8(home), "XDG_DATA_HOME=" + u8(dataBase)});
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (platform::hasEnv(keep)) vars.push_back(std::string(keep) + "=" + platform::getEnv(keep));
  }
  return vars;
#endif
}

// A program folder and a data folder in one temporary folder.
struct Bundle {
  TempDir dir;
  fs::path root = dir.path / "prog";
  fs::path dataBase = dir.path / "data home";  // with a blank, as user folders can have
  fs::path data = dataBase / "Orvane";
  fs::path records = dir.path / "records";
  fs::path out = dir.path / "launcher.out";

  // A launcher ended by a test's guard leaves its agent and browser behind.
  ~Bundle() {
    PidGuard leftovers;
    leftovers.programs = {root / "bin" / exe("orv-agent"), browser()};
    for (const char* prefix : {"started orv-agent pid=", "started firefox pid="}) {
      leftovers.pids.push_back(numberAfter(lines(), prefix));
    }
  }

  Bundle() : Bundle("prog") {}
  // The program folder at `rootRel` in the temporary folder.
  explicit Bundle(const fs::path& rootRel) : root(dir.path / rootRel) {
    copyProgram(testBin("orv-launcher"), root / exe("orv-launcher"));
    copyProgram(testBin("orv-agent"), root / "bin" / exe("orv-agent"));
    writeAll(root / "profile" / "user.js", "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n");
    writeAll(root / "hysteria.yaml", "server: seed\n");
    fs::create_directories(records);
  }

  fs::path browser() const { return root / "browser" / exe("firefox"); }
  void useTestBrowser() { copyProgram(testBin("orv-test-window-browser"), browser()); }

  // The environment of a launcher run: the data folder through XDG_DATA_HOME
  // (on Windows LOCALAPPDATA), update addresses that lead nowhere on
  // loopback, no display unless given. On Windows it is this process's
  // environment with these changes: a Windows program needs the system's own
  // variables, and under Wine DISPLAY names where windows are drawn.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {
        "ORV_BIN_MANIFEST_URL=http://127.0.0.1:9/manifest.json",
        "ORV_ACCOUNT_EXTENSION_LATEST_URL=http://127.0.0.1:9/latest.json",
        "ORV_TEST_BROWSER_RECORD_DIR=" + u8(records),
    };
    e.insert(e.end(), extra.begin(), extra.end());
    return launcherEnv(dir.path / "home", dataBase, e);
  }

  platform::ProcessGuard start(const std::vector<std::string>& env) const {
    auto p = testkit::startLogged(u8(root / exe("orv-launcher")), {}, env, u8(out));
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p) return {};
    return std::move(p).value();
  }

  // Runs the launcher to its end (bounded); its exit status.
  std::optional<platform::ExitStatus> run(const std::vector<std::string>& env,
                                          std::chrono::milliseconds limit = 60s) const {
    auto g = start(env);
    if (!g.has()) return std::nullopt;
    return g->waitFor(limit);
  }

  std::vector<std::string> lines() const { return launcherLines(data / "launcher.log"); }
};

inline bool agentAddressOpen() { return platform::tcpAccepts("127.0.0.1:1081", 300ms); }

}  // namespace orv::launcher::testing
