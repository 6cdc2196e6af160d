#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/env.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/program_procs.hpp"
#include "platform/search_path.hpp"
#include "platform/filecopy.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

namespace orv::platform {
namespace {

using testkit::eventually;
using testkit::readAll;
using testkit::TempDir;

const std::string kSleeper = testkit::testProgram("orv-test-sleeper");

// Starts the sleeper with `args`, its output captured.
ProcessGuard startSleeper(std::vector<std::string> args, Stdio out = Stdio::null) {
  ProcessSpec spec;
  spec.program = kSleeper;
  spec.args = std::move(args);
  spec.out = out;
  spec.err = Stdio::null;
  auto p = Process::start(spec);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? ProcessGuard(std::move(*p), std::chrono::milliseconds(300)) : ProcessGuard();
}

// Each case runs as a plain start and as a start tied to this process's
// life, which takes another way into the child.
TEST(ProcessTest, CaptureArgumentsEnvironmentAndExitCode) {
  for (const bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied" : "plain");
    ProcessSpec spec;
    spec.program = kSleeper;
    // Arguments are UTF-8 text on every system (the Windows command line is
    // UTF-16, which the program's C runtime reads in the ANSI code page).
    spec.args = {"--print-env", "ORV_X", "--exit", "3", "a b", "张伟 的 Жук"};
    spec.env = std::vector<std::string>{"ORV_X=from-test"};
    spec.out = Stdio::capture;
    spec.err = Stdio::capture;
    spec.endWithParent = tied;
    auto started = Process::start(spec);
    ASSERT_TRUE(started.ok()) << started.error().message();
    ProcessGuard p(std::move(*started));
    auto out = p->readOutput();
    ASSERT_TRUE(out.ok());
    auto st = p->waitFor(std::chrono::seconds(30));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 3);
    EXPECT_EQ(st->describe(), "exit status 3");
    EXPECT_NE(out->find("env ORV_X=from-test\n"), std::string::npos) << *out;
    EXPECT_NE(out->find("arg a b\n"), std::string::npos);
    EXPECT_NE(out->find("arg 张伟 的 Жук\n"), std::string::npos) << *out;
    EXPECT_NE(out->find("sleeper on stderr\n"), std::string::npos);
  }
}

TEST(ProcessTest, AppendFileAndKill) {
  for (const bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied" : "plain");
    TempDir dir;
    // The test's own reads and writes take the path as the system names it;
    // the program gets it as UTF-8 text (the folder may be named in Chinese).
    const fs::path logPath = dir.path / "out.log";
    const std::string log = platform::utf8Path(logPath);
    testkit::writeAll(logPath, "earlier line\n");
    ProcessSpec spec;
    spec.program = kSleeper;
    spec.args = {"hello"};
    spec.out = Stdio::appendFile;
    spec.outFile = log;
    spec.err = Stdio::appendFile;
    spec.errFile = log;
    spec.endWithParent = tied;
    auto started = Process::start(spec);
    ASSERT_TRUE(started.ok());
    ProcessGuard p(std::move(*started));
    EXPECT_FALSE(p->tryWait().has_value());
    // Give it a moment to write, then end it by force.
    EXPECT_TRUE(eventually([&] { return readAll(logPath).find("sleeper on stderr") != std::string::npos; },
                           std::chrono::seconds(5)));
    ASSERT_FALSE(p->kill());
    auto st = p->waitFor(std::chrono::seconds(30));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->describe(), forcedEndDescription());
    EXPECT_TRUE(p->kill());  // already reaped: never signals a recycled pid
    const std::string all = readAll(logPath);
    EXPECT_EQ(all.rfind("earlier line\n", 0), 0u);
    EXPECT_NE(all.find("arg hello\n"), std::string::npos);
  }
}

TEST(ProcessTest, MissingProgramFailsToStart) {
  TempDir dir;
  const std::string missing = dir.str(testkit::exeName("orv-no-such-program"));
  for (const bool tied : {false, true}) {
    ProcessSpec spec;
    spec.program = missing;
    spec.endWithParent = tied;
    auto p = Process::start(spec);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "fork/exec " + missing + ": " + osErrorText(OsError::fileNotFound));
  }
  // A bare name looked up on the search path: none of its folders holds it.
  ProcessSpec spec;
  spec.program = "orv-no-such-program-" + testkit::randomHex(4);
  spec.searchPath = true;
  auto p = Process::start(spec);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "fork/exec " + spec.program + ": " + osErrorText(OsError::fileNotFound));
}

// A bare name with searchPath is found in the first folder of PATH that
// holds it; empty entries and folders without it are passed over.
TEST(ProcessTest, BareNamesAreLookedUpOnTheSearchPath) {
  TempDir tmp;
  const fs::path bin = tmp.path / "bin";
  fs::create_directories(bin);
  fs::create_directories(tmp.path / "other");
  const std::string name = platform::fileName(testkit::uniqueCopyOf(kSleeper, platform::utf8Path(bin), "orv-path-"));
  const std::string sep(1, kPathListSeparator);
  testkit::ScopedEnv path("PATH", platform::utf8Path(tmp.path / "other") + sep + sep + platform::utf8Path(bin));
  for (const bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied" : "plain");
    ProcessSpec spec;
    spec.program = name;
    spec.searchPath = true;
    spec.args = {"--exit", "4"};
    spec.out = Stdio::null;
    spec.err = Stdio::null;
    spec.endWithParent = tied;
    auto started = Process::start(spec);
    ASSERT_TRUE(started.ok()) << started.error().message();
    ProcessGuard p(std::move(*started));
    auto st = p->waitFor(std::chrono::seconds(20));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 4);

    spec.program = "orv-no-such-program-" + testkit::randomHex(4);
    EXPECT_FALSE(Process::start(spec).ok());
  }
}

// A tied child is bound to this process, not to the thread that started it:
// threads that ask for a start (an HTTP request's) end long before we do.
TEST(ProcessTest, TiedChildOutlivesTheThreadThatStartedIt) {
  ProcessGuard p;
  std::thread([&] {
    ProcessSpec spec;
    spec.program = kSleeper;
    spec.endWithParent = true;
    auto started = Process::start(spec);
    if (started) p = ProcessGuard(std::move(*started), std::chrono::milliseconds(300));
  }).join();
  ASSERT_TRUE(p.has());
  // A child tied to the ended thread would have been killed at once.
  EXPECT_FALSE(p->waitFor(std::chrono::milliseconds(500)).has_value());
  EXPECT_TRUE(processRunning(p->pid()));
}

TEST(ProcessTest, KillByImageNameEndsOnlyThatImageWithDescendants) {
  // Where the system's taskkill cannot end trees, the test's stand-in does.
  testkit::TreeKillStandIn standIn;
  if (auto reason = testkit::treeKillUnavailable()) GTEST_SKIP() << *reason;
  TempDir dir;
  // A uniquely named copy, so nothing else on the machine matches.
  const std::string copy = testkit::uniqueCopyOf(kSleeper, dir.str(), "orvsl");
  const std::string unique = platform::fileName(copy);
  // The target's child has no guard of ours: whatever the outcome, end the copies.
  struct EndCopies {
    std::string image;
    ~EndCopies() { (void)killByImageName(image); }
  } endCopies{unique};
  ProcessSpec spec;
  spec.program = copy;
  spec.args = {"--spawn-child"};
  spec.out = Stdio::null;
  spec.err = Stdio::null;
  auto started = Process::start(spec);
  ASSERT_TRUE(started.ok());
  ProcessGuard target(std::move(*started));
  ProcessGuard bystander = startSleeper({});
  ASSERT_TRUE(bystander.has());

  // Wait until the child of the target exists.
  int childPid = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& info : listProcesses()) {
      if (info.parentPid == target->pid()) childPid = info.pid;
    }
    return childPid != 0;
  }, std::chrono::seconds(5)));

  EXPECT_FALSE(killByImageName(unique));
  auto st = target->waitFor(std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->describe(), forcedEndDescription());
  EXPECT_TRUE(eventually([&] { return !processRunning(childPid); }, std::chrono::seconds(5)));
  EXPECT_FALSE(bystander->tryWait().has_value());
  EXPECT_FALSE(killByImageName(unique));  // nothing left to end is success
}

#ifndef _WIN32
// A process of the same image name in another process namespace (another
// test run's, a container) belongs to another session of the machine, even
// under the same user: it is left alone, while the caller's own goes.
TEST(ProcessTest, KillByImageNameLeavesProcessesOfAnotherNamespace) {
  if (!testkit::runTool("unshare", {"-p", "-f", "true"})) GTEST_SKIP() << "no process namespaces here";
  TempDir dir;
  const std::string copy = testkit::uniqueCopyOf(kSleeper, dir.str(), "orvns");
  const std::string unique = platform::fileName(copy);
  struct EndCopies {
    std::string image;
    ~EndCopies() { (void)killByImageName(image); }
  } endCopies{unique};
  // The other namespace's copy ends with its unshare, which the guard ends.
  ProcessSpec spec;
  spec.program = platform::findOnSearchPath("unshare");
  spec.args = {"-p", "-f", "--kill-child", "--mount-proc", copy};
  spec.out = Stdio::null;
  spec.err = Stdio::null;
  auto startedElsewhere = Process::start(spec);
  ASSERT_TRUE(startedElsewhere.ok()) << startedElsewhere.error().message();
  ProcessGuard elsewhere(std::move(*startedElsewhere));
  spec.program = copy;
  spec.args = {};
  auto startedHere = Process::start(spec);
  ASSERT_TRUE(startedHere.ok()) << startedHere.error().message();
  ProcessGuard here(std::move(*startedHere));

  int otherPid = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& info : listProcesses()) {
      if (info.parentPid == elsewhere->pid() && info.exePath == copy) otherPid = info.pid;
    }
    return otherPid != 0;
  }, std::chrono::seconds(10)));

  EXPECT_FALSE(killByImageName(unique));
  auto st = here->waitFor(std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->describe(), forcedEndDescription());
  EXPECT_TRUE(processRunning(otherPid));
  EXPECT_FALSE(elsewhere->tryWait().has_value());
}
#endif

// stop(): a program that answers the polite end ends with it; one that ignores
// it is ended by force once the grace has passed; the guard does the same
// when it goes out of scope. (On Windows the polite end is the close of a
// window, which the sleeper has not: it is ended by force at once.)
TEST(ProcessTest, StopIsPoliteThenForced) {
  struct Case {
    std::vector<std::string> args;
    std::chrono::milliseconds grace;
    bool answersPoliteEnd;
  };
  // A zero grace goes straight to the forced end.
  for (const Case& c : {Case{{}, std::chrono::milliseconds(300), true},
                        Case{{"--ignore-term"}, std::chrono::milliseconds(300), false},
                        Case{{}, std::chrono::milliseconds(0), false}}) {
    TempDir dir;
    ProcessSpec spec;
    spec.program = kSleeper;
    spec.args = c.args;
    spec.err = Stdio::appendFile;
    spec.errFile = dir.str("err.txt");
    auto p = Process::start(spec);
    ASSERT_TRUE(p.ok()) << p.error().message();
    ProcessGuard guard(std::move(*p), std::chrono::milliseconds(300));
    // It has set up its signal handling once it writes its line.
    ASSERT_TRUE(eventually([&] { return readAll(dir.path / "err.txt").find("sleeper on stderr") != std::string::npos; },
                           std::chrono::seconds(10)));
    const bool polite = c.answersPoliteEnd && !Process::kPoliteEndNeedsWindow;
    const std::string want = polite ? "signal: terminated" : forcedEndDescription();
    const auto t0 = std::chrono::steady_clock::now();
    auto st = guard->stop(c.grace);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->describe(), want);
    if (!polite && !Process::kPoliteEndNeedsWindow) {
      EXPECT_GE(took, c.grace);
    }
    // Stopping again only reports the same end.
    auto again = guard->stop(std::chrono::milliseconds(300));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->describe(), want);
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
  EXPECT_FALSE(processRunning(pid)) << "the guarded process outlived its guard";
}

// Ending and watching a process by its id only, as for one another program
// started: an ended but unreaped child no longer counts as running.
TEST(ProcessTest, ProcessesKnownOnlyByTheirId) {
  ProcessGuard p = startSleeper({});
  ASSERT_TRUE(p.has());
  const int pid = p->pid();
  EXPECT_TRUE(processRunning(pid));
  EXPECT_FALSE(killProcessId(pid));
  EXPECT_TRUE(eventually([&] { return !processRunning(pid); }, std::chrono::seconds(5)));
  auto st = p->waitFor(std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->describe(), forcedEndDescription());
  EXPECT_FALSE(processRunning(pid));
  EXPECT_FALSE(killProcessId(pid));  // already gone is success
  EXPECT_TRUE(killProcessId(0));
  EXPECT_FALSE(processRunning(0));
}

TEST(ProcessTest, ChildKnowsItsParent) {
  TempDir dir;
  ProcessSpec spec;
  spec.program = kSleeper;
  spec.args = {"--print-parent"};
  spec.out = Stdio::appendFile;
  spec.outFile = dir.str("out.txt");
  auto started = Process::start(spec);
  ASSERT_TRUE(started.ok()) << started.error().message();
  ProcessGuard p(std::move(*started));
  ASSERT_TRUE(eventually([&] { return !readAll(dir.path / "out.txt").empty(); }, std::chrono::seconds(5)));
  // The parent of our child as the process table has it: this process.
  int self = 0;
  for (const auto& info : listProcesses()) {
    if (info.pid == p->pid()) self = info.parentPid;
  }
  ASSERT_NE(self, 0);
  EXPECT_EQ(readAll(dir.path / "out.txt"), "parent " + std::to_string(self) + "\n");
}

TEST(ProcessTest, InterruptEndsAProgramWithDefaultHandling) {
  if (Process::kPoliteEndNeedsWindow) {
    GTEST_SKIP() << "a Ctrl+Break event reaches only a process in a console process group of its own, and the "
                    "sleeper is started in ours";
  }
  ProcessGuard p = startSleeper({"--ignore-term"});
  ASSERT_TRUE(p.has());
  ASSERT_FALSE(p->interrupt());
  auto st = p->waitFor(std::chrono::seconds(5));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->describe(), "signal: interrupt");
}

// On Windows the reading ends with the process even while a program it
// started still holds its output stream (as Wine's lost starts do, whose
// streams never close).
TEST(ProcessTest, ReadingOutputEndsWithTheProcessThoughAChildHoldsTheStream) {
#ifndef _WIN32
  GTEST_SKIP() << "here the reading ends when every holder of the stream has closed it";
#endif
  testkit::TreeKillStandIn standIn;
  TempDir dir;
  const std::string copy = testkit::uniqueCopyOf(kSleeper, dir.str(), "orvrd");
  // The child is in the parent's job, which its guard closes; whatever the
  // outcome, the copies are ended by name as well.
  struct EndCopies {
    std::string image;
    ~EndCopies() { (void)killByImageName(image); }
  } endCopies{platform::fileName(copy)};
  ProcessSpec spec;
  spec.program = copy;
  spec.args = {"--spawn-child", "--exit", "0", "parent"};
  spec.out = Stdio::capture;
  spec.err = Stdio::capture;
  spec.endWithParent = true;
  auto started = Process::start(spec);
  ASSERT_TRUE(started.ok()) << started.error().message();
  ProcessGuard p(std::move(*started));
  auto out = p->readOutput();
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->find("arg parent\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("sleeper on stderr\n"), std::string::npos) << *out;
  EXPECT_EQ(p->wait()->code, 0);
}

TEST(ProcessTest, StandardInputFromAFile) {
  TempDir dir;
  testkit::writeAll(dir.path / "in.txt", "line one");
  ProcessSpec spec;
  spec.program = kSleeper;
  spec.args = {"--echo-stdin", "--exit", "0"};
  spec.in = Stdio::readFile;
  spec.inFile = dir.str("in.txt");
  spec.out = Stdio::capture;
  spec.err = Stdio::null;
  auto started = Process::start(spec);
  ASSERT_TRUE(started.ok()) << started.error().message();
  ProcessGuard p(std::move(*started));
  auto out = p->readOutput();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "stdin line one\n");
}

// Windows names a file without regard to letter case, for letters outside
// ASCII too: the processes of a program are found under any case of its
// path ("É"/"é", "Ж"/"ж"), as the launcher finds the browser it started.
TEST(ProgramProcsTest, PathCaseOfNonAsciiLettersDoesNotMatterOnWindows) {
#ifndef _WIN32
  GTEST_SKIP() << "file names are case-sensitive on this system";
#else
  TempDir dir;
  const std::string program = joinPath(joinPath(dir.str(), "Éclair Жук"), "ProgÉЖ.exe");
  ASSERT_FALSE(copyFile(kSleeper, program));
  ProcessSpec spec;
  spec.program = program;
  auto started = Process::start(spec);
  ASSERT_TRUE(started.ok()) << started.error().message();
  ProcessGuard p(std::move(*started), std::chrono::milliseconds(300));
  const std::string otherCase = joinPath(joinPath(dir.str(), "éCLAIR жук"), "progéж.EXE");
  auto a = programMatchPath(program);
  auto b = programMatchPath(otherCase);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  auto ids = programProcessIDs(otherCase, false);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(*ids, std::set<int>{p->pid()});
  // A different letter is another program.
  auto none = programProcessIDs(joinPath(joinPath(dir.str(), "éCLAIR жуk"), "progéж.EXE"), false);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
#endif
}

}  // namespace
}  // namespace orv::platform
