#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace orv::platform {
namespace {

const std::string kSleeper = std::string(ORV_TEST_BIN_DIR) + "/orv-test-sleeper";

struct TempDir {
  fs::path path;
  TempDir() {
    unsigned char b[6];
    randomBytes(b, sizeof b);
    std::string name = "orv-test-";
    for (unsigned char c : b) name += "0123456789abcdef"[c % 16];
    path = fs::temp_directory_path() / name;
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(ProcessTest, CaptureArgumentsEnvironmentAndExitCode) {
  ProcessSpec spec;
  spec.program = kSleeper;
  spec.args = {"--print-env", "ORV_X", "--exit", "3", "a b"};
  spec.env = std::vector<std::string>{"ORV_X=from-test"};
  spec.out = Stdio::capture;
  spec.err = Stdio::capture;
  auto p = Process::start(spec);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto out = p->readOutput();
  ASSERT_TRUE(out.ok());
  auto st = p->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->describe(), "exit status 3");
  EXPECT_NE(out->find("env ORV_X=from-test\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("arg a b\n"), std::string::npos);
  EXPECT_NE(out->find("sleeper on stderr\n"), std::string::npos);
}

TEST(ProcessTest, AppendFileAndKill) {
  TempDir dir;
  const std::string log = (dir.path / "out.log").string();
  std::ofstream(log) << "earlier line\n";
  ProcessSpec spec;
  spec.program = kSleeper;
  spec.args = {"hello"};
  spec.out = Stdio::appendFile;
  spec.outFile = log;
  spec.err = Stdio::appendFile;
  spec.errFile = log;
  auto p = Process::start(spec);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->tryWait().has_value());
  // Give it a moment to write, then end it by force.
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    if (all.find("sleeper on stderr") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(p->kill());
  auto st = p->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->describe(), "signal: killed");
  EXPECT_TRUE(p->kill());  // already reaped: never signals a recycled pid
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(all.find("arg hello\n"), std::string::npos);
}

TEST(ProcessTest, MissingProgramFailsToStart) {
  ProcessSpec spec;
  spec.program = "/nonexistent/orv-no-such-program";
  auto p = Process::start(spec);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "fork/exec /nonexistent/orv-no-such-program: No such file or directory");
}

TEST(ProcessTest, KillByImageNameEndsOnlyThatImageWithDescendants) {
  TempDir dir;
  // A uniquely named copy, so nothing else on the machine matches.
  const std::string unique = "orvsl" + dir.path.filename().string().substr(9);
  const fs::path copy = dir.path / unique;
  fs::copy_file(kSleeper, copy);
  ProcessSpec spec;
  spec.program = copy.string();
  spec.args = {"--spawn-child"};
  spec.out = Stdio::null;
  spec.err = Stdio::null;
  auto target = Process::start(spec);
  ASSERT_TRUE(target.ok());
  ProcessSpec other;
  other.program = kSleeper;
  other.out = Stdio::null;
  other.err = Stdio::null;
  auto bystander = Process::start(other);
  ASSERT_TRUE(bystander.ok());

  // Wait until the child of the target exists.
  int childPid = 0;
  for (int i = 0; i < 200 && childPid == 0; ++i) {
    for (const auto& info : listProcesses()) {
      if (info.parentPid == target->pid()) childPid = info.pid;
    }
    if (childPid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(childPid, 0);

  EXPECT_FALSE(killByImageName(unique));
  auto st = target->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, 9);
  bool childGone = false;
  for (int i = 0; i < 200 && !childGone; ++i) {
    childGone = true;
    for (const auto& info : listProcesses()) {
      if (info.pid == childPid) childGone = false;
    }
    if (!childGone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(childGone);
  EXPECT_FALSE(bystander->tryWait().has_value());
  EXPECT_FALSE(killByImageName(unique));  // nothing left to end is success
  bystander->kill();
  bystander->wait();
}

// stop(): a program that answers the polite end ends with it; one that ignores
// it is ended by force once the grace has passed; the guard does the same
// when it goes out of scope.
TEST(ProcessTest, StopIsPoliteThenForced) {
  struct Case {
    std::vector<std::string> args;
    int wantSignal;
  };
  for (const Case& c : {Case{{}, 15}, Case{{"--ignore-term"}, 9}}) {
    ProcessSpec spec;
    spec.program = kSleeper;
    spec.args = c.args;
    auto p = Process::start(spec);
    ASSERT_TRUE(p.ok()) << p.error().message();
    ProcessGuard guard(std::move(*p), std::chrono::milliseconds(300));
    EXPECT_FALSE(guard->waitFor(std::chrono::milliseconds(50)).has_value());
    // Let it set up its signal handling before it is asked to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    auto st = guard->stop(std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->signal, c.wantSignal);
    if (c.wantSignal == 9) {
      EXPECT_GE(took, std::chrono::milliseconds(300));
    }
    // Stopping again only reports the same end.
    auto again = guard->stop(std::chrono::milliseconds(300));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->signal, c.wantSignal);
  }
}

TEST(ProcessTest, GuardStopsItsProcessOnScopeExit) {
  int pid = 0;
  {
    ProcessSpec spec;
    spec.program = kSleeper;
    spec.args = {"--ignore-term"};
    auto p = Process::start(spec);
    ASSERT_TRUE(p.ok());
    pid = p->pid();
    ProcessGuard guard(std::move(*p), std::chrono::milliseconds(100));
  }
  for (const auto& info : listProcesses()) EXPECT_NE(info.pid, pid) << "the guarded process outlived its guard";
}

}  // namespace
}  // namespace orv::platform
