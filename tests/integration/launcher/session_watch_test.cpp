// Following a browser session by its program file and profile, the quiet
// period, and focusing its window on a private X server, with the test
// browser program.
#include <algorithm>
#include <regex>

#include "launcher/firefox_watch.hpp"
#include "launcher_fixture.hpp"
#include "platform/paths.hpp"
#include "platform/program_procs.hpp"

namespace orv::launcher::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kBrowserFile = exe("firefox");

// Whether the system resolves a program's path before it compares process
// images with it (POSIX follows links, so a missing program is an error);
// Windows compares the cleaned path as it is.
bool resolvesProgramPaths() { return !platform::programMatchPath("/nonexistent/orv-no-such-program").ok(); }

// Whether a session is the processes on its profile (POSIX, where the
// browser program may be the system's own) rather than every process of the
// program file (Windows, where {root}\browser\firefox.exe is the bundle's).
#ifdef _WIN32
constexpr bool kSessionByProfile = false;
#else
constexpr bool kSessionByProfile = true;
#endif

// A copy of the test browser at {folder}/browser/firefox, and the session
// on its profile {folder}/profile.
struct TestBrowser {
  TempDir dir;
  fs::path program = dir.path / "browser" / kBrowserFile;
  fs::path profile = dir.path / "profile";
  fs::path records = dir.path / "records";
  TestBrowser() {
    copyProgram(testBin("orv-test-window-browser"), program);
    fs::create_directories(records);
  }
  firefoxSession session() const { return {platform::utf8Path(program), platform::utf8Path(profile)}; }
  // The arguments of a process on this browser's profile, or on another one.
  std::vector<std::string> onProfile() const { return {"-profile", platform::utf8Path(profile)}; }
  std::vector<std::string> onProfile(const fs::path& other) const { return {"-profile", platform::utf8Path(other)}; }
  // Starts one process, on the profile unless `args` say otherwise; `extra`
  // adds to the environment.
  platform::ProcessGuard start(const std::vector<std::string>& extra = {},
                               std::optional<std::vector<std::string>> args = std::nullopt) const {
    platform::ProcessSpec spec;
    spec.program = platform::utf8Path(program);
    spec.args = args ? *args : onProfile();
    std::vector<std::string> add = {"ORV_TEST_BROWSER_RECORD_DIR=" + platform::utf8Path(records)};
    add.insert(add.end(), extra.begin(), extra.end());
    spec.env = platform::withEnvironment(platform::environment(), add);
    auto p = platform::Process::start(spec);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p) return {};
    return platform::ProcessGuard(std::move(p.value()), 500ms);
  }
  // Starts one process that opens a window ("1", or "transient" for a
  // dialog); its window once it is shown, 0 when none appeared.
  std::pair<platform::ProcessGuard, unsigned long> startWindow(
      const std::string& mode, const std::string& color = "0x3060c0",
      std::optional<std::vector<std::string>> args = std::nullopt) const {
    auto p = start({"ORV_TEST_BROWSER_WINDOW=" + mode, "ORV_TEST_BROWSER_COLOR=" + color}, std::move(args));
    if (!p.has()) return {std::move(p), 0};
    const nlohmann::json rec = recordOf(p->pid());
    const unsigned long w = rec.is_object() ? rec.value("window", 0ul) : 0ul;
    return {std::move(p), w};
  }
  // The record of process `pid`, once written and readable (waiting while
  // the process is at work on its start: a busy machine is slow to show a
  // window).
  nlohmann::json recordOf(int pid) const {
    const fs::path f = records / ("browser-" + std::to_string(pid) + ".json");
    nlohmann::json rec;
    if (!testkit::eventuallyWhileWorking([&] { return !(rec = readBrowserRecord(f)).is_discarded(); },
                                         [pid] { return std::vector<int>{pid}; }, 30s, 3min)) {
      return {};
    }
    return rec;
  }
};

// The session is the bundle's browser on the bundle's profile: another
// installation's processes never count, and where the program file may be
// the system's browser, neither do the user's own processes of that same
// file on their own profiles.
TEST(SessionWatch, CountsOnlyTheSessionsProcesses) {
  TestBrowser ours, other;
  auto none = firefoxProcessIDs(ours.session());
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto o = other.start({}, other.onProfile(platform::utf8Path(ours.profile) + "-other-installation"));
  auto users = ours.start({}, ours.onProfile(ours.dir.path / "users-own-profile"));
  auto usersDefault = ours.start({}, std::vector<std::string>{});
  auto a = ours.start();
  ASSERT_TRUE(a.has() && users.has() && usersDefault.has() && o.has());
  ASSERT_TRUE(ours.recordOf(a->pid()).is_object());  // it holds the profile by now
  const std::set<int> want = kSessionByProfile ? std::set<int>{a->pid()}
                                               : std::set<int>{a->pid(), users->pid(), usersDefault->pid()};
  auto ids = firefoxProcessIDs(ours.session());
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(*ids, want);
  // The same program named with redundant elements matches, and through a
  // link where the system lets us make one.
  auto redundant = isFirefoxRunning({platform::utf8Path(ours.dir.path / "browser" / "." / "." / kBrowserFile),
                                     platform::utf8Path(ours.profile)});
  ASSERT_TRUE(redundant.ok()) << redundant.error().message();
  EXPECT_TRUE(*redundant);
  std::error_code ec;
  fs::create_directory_symlink(ours.dir.path / "browser", ours.dir.path / "link", ec);
  if (!ec) {
    auto viaLink = isFirefoxRunning({platform::utf8Path(ours.dir.path / "link" / "." / kBrowserFile), platform::utf8Path(ours.profile)});
    ASSERT_TRUE(viaLink.ok());
    EXPECT_TRUE(*viaLink);
  }
  // The session's browser ends; the user's own go on and are no session.
  a.reset();
  auto after = isFirefoxRunning(ours.session());
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(*after, !kSessionByProfile);
  // A missing program is a detection error where paths are resolved, and
  // otherwise simply has no processes.
  auto missing = isFirefoxRunning({platform::utf8Path(ours.dir.path / "nothing"), platform::utf8Path(ours.profile)});
  if (resolvesProgramPaths()) {
    EXPECT_FALSE(missing.ok());
  } else {
    ASSERT_TRUE(missing.ok()) << missing.error().message();
    EXPECT_FALSE(*missing);
  }
}

TEST(SessionWatch, WaitsForTheSessionToAppearUntilItsDeadline) {
  TestBrowser b;
  TempDir logDir;
  Logger log = openLog(logDir.str("launcher.log"));
  EXPECT_FALSE(waitForFirefoxSession(b.session(), 1200ms, log, ShutdownRequest{}));
  platform::ProcessGuard late;
  std::thread starter([&] {
    std::this_thread::sleep_for(700ms);
    late = b.start();
  });
  EXPECT_TRUE(waitForFirefoxSession(b.session(), 10s, log, ShutdownRequest{}));
  starter.join();
  // A program that cannot be resolved logs one error per attempt (where
  // paths are resolved; elsewhere it is only never seen).
  EXPECT_FALSE(waitForFirefoxSession({logDir.str("missing"), platform::utf8Path(b.profile)}, 1200ms, log, ShutdownRequest{}));
  (void)log->close();
  auto lines = launcherLines(logDir.path / "launcher.log");
  if (resolvesProgramPaths()) {
    EXPECT_GE(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_EQ(l.rfind("firefox detect error: resolve ", 0), 0u) << l;
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

// An end of the run asked for ends the waits at once, whatever their limits:
// the session's appearance, its end, the window's focus.
TEST(SessionWatch, AnEndOfTheRunEndsEveryWait) {
  TestBrowser b;
  auto running = b.start();
  ASSERT_TRUE(running.has());
  ASSERT_TRUE(eventually([&] { auto r = isFirefoxRunning(b.session()); return r.ok() && *r; }, 20s));
  TempDir logDir;
  Logger log = openLog(logDir.str("launcher.log"));
  ShutdownRequest stop;
  stop.requestShutdown();
  const auto t0 = Clock::now();
  EXPECT_FALSE(waitForFirefoxSession(TestBrowser().session(), 60s, log, stop));
  waitForFirefoxExit(b.session(), 60s, log, stop);
  EXPECT_FALSE(WindowFocus(log, stop).focusFirefoxWindow(b.session(), 60s));
  EXPECT_LT(Clock::now() - t0, 30s);
  (void)log->close();
}

// Processes that come and go with gaps shorter than the quiet period keep
// the wait going; it ends only once none has been seen for the whole period.
TEST(SessionWatch, ExitWaitEndsOnlyAfterTheQuietPeriod) {
  TestBrowser b;
  TempDir logDir;
  Logger log = openLog(logDir.str("launcher.log"));
  const auto startedAt = Clock::now();
  auto first = b.start();
  ASSERT_TRUE(first.has());
  // The gap between the two processes below is 1.5 s and a start: the quiet
  // period stays longer than that however long a start takes on this
  // machine (3 s on an idle one).
  const auto quiet = std::max<std::chrono::milliseconds>(
      3s, 1500ms + 4 * std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt));
  std::atomic<bool> returned{false};
  Clock::time_point returnedAt;
  std::thread waiter([&] {
    waitForFirefoxExit(b.session(), quiet, log, ShutdownRequest{});
    returnedAt = Clock::now();
    returned = true;
  });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{waiter};
  std::this_thread::sleep_for(1s);
  first.reset();
  std::this_thread::sleep_for(1500ms);  // a gap shorter than the quiet period
  EXPECT_FALSE(returned.load());
  auto second = b.start();
  ASSERT_TRUE(second.has());
  // Past the quiet period since the first process ended: only the second
  // keeps the wait going.
  std::this_thread::sleep_for(quiet - 500ms);
  EXPECT_FALSE(returned.load());
  // Taken before the end: the session's lock is gone the moment the process
  // ends, a little before the reset has reaped it.
  const auto lastEnd = Clock::now();
  second.reset();
  ASSERT_TRUE(eventually([&] { return returned.load(); }, quiet + 15s));
  EXPECT_GE(returnedAt - lastEnd, quiet);
  (void)log->close();
  EXPECT_TRUE(launcherLines(logDir.path / "launcher.log").empty());
}

// The focus loop with replaced operations on a fake clock.
TEST(WindowFocus, RetriesEvery250msUntilItsDeadline) {
  struct Case {
    std::string name;
    std::function<Result<WindowHandle>(int attempt)> locate;
    std::function<Error(WindowHandle)> focus;
    bool want;
    std::vector<std::string> lines;
    int attempts;
    bool startingBrowser = false;  // its processor time grows at every attempt
  };
  const std::vector<Case> cases = {
      {"no window ever", [](int) { return Result<WindowHandle>(WindowHandle{0}); }, nullptr, false, {}, 21},
      {"locate fails every time", [](int) { return Result<WindowHandle>(Error::make("no walk")); }, nullptr, false,
       std::vector<std::string>(21, "firefox focus locate error: no walk"), 21},
      {"window on the third attempt",
       [](int n) { return Result<WindowHandle>(WindowHandle(n >= 3 ? 4294967300u : 0u)); },
       [](WindowHandle) { return Error(); }, true, {"firefox window focused hwnd=4294967300"}, 3},
      {"focus refused once",
       [](int) { return Result<WindowHandle>(WindowHandle{77}); },
       [](WindowHandle) {
         static int calls = 0;
         return ++calls == 1 ? Error::make("refused") : Error();
       },
       true, {"firefox focus error: refused", "firefox window focused hwnd=77"}, 2},
      // A browser at work on its start: its window after 10 s is still found,
      // and one at work for ever without a window is given 60 s in all.
      {"window after 10 s of a start",
       [](int n) { return Result<WindowHandle>(WindowHandle(n >= 41 ? 5u : 0u)); },
       [](WindowHandle) { return Error(); }, true, {"firefox window focused hwnd=5"}, 41, true},
      {"a start that never shows a window", [](int) { return Result<WindowHandle>(WindowHandle{0}); }, nullptr,
       false, {}, 241, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir logDir;
    Logger log = openLog(logDir.str("launcher.log"));
    auto fakeNow = Clock::time_point{} + 1h;
    int attempts = 0;
    const ShutdownRequest stop;
    WindowFocus focus(log, stop);
    auto& ops = focus.ops;
    ops.now = [&] { return fakeNow; };
    ops.sleep = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, 250ms);
      fakeNow += d;
    };
    ops.locate = [&](const firefoxSession& session) {
      EXPECT_EQ(session.program, "/b/firefox");
      EXPECT_EQ(session.profile, "/d/profile");
      return c.locate(++attempts);
    };
    if (c.focus) ops.focus = c.focus;
    ops.busyTime = [&](const firefoxSession&) { return c.startingBrowser ? attempts * 10ms : 0ms; };
    EXPECT_EQ(focus.focusFirefoxWindow({"/b/firefox", "/d/profile"}, 5s), c.want);
    EXPECT_EQ(attempts, c.attempts);
    (void)log->close();
    EXPECT_EQ(launcherLines(logDir.path / "launcher.log"), c.lines);
  }
  EXPECT_EQ(focusWindow(0).message(), "invalid hwnd");
}

// On a bare X server the window is raised and focused directly; under a
// window manager it is activated through the manager, which then reports it
// active and gives it the input focus, also after it was minimised. A
// window of the same program from another folder is never focused, nor
// (where the program may be the system's browser) one of the same program
// file on the user's own profile.
TEST(WindowFocus, FocusesTheBrowsersWindowAndNeverAnotherInstallations) {
  for (bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "under a window manager" : "without a window manager");
    TestDisplay x;
    ASSERT_TRUE(x.ok()) << "the test display did not start";
    if (managed) {
      ASSERT_TRUE(x.startWindowManager()) << "the window manager (openbox) did not start: " << x.windowManagerLog();
    }
    ScopedEnv display("DISPLAY", x.display());
    TestBrowser ours, other;
    TempDir logDir;
    Logger log = openLog(logDir.str("launcher.log"));
    // The user is at work in another installation's window.
    auto workElsewhere = [&](unsigned long w) {
      if (managed) return x.activate(w);
      x.raiseAndFocus(w);
      return x.focusedWindow() == w;
    };

    // Only another installation's window (and where the session is the
    // profile's, the user's own window of the same program file): nothing
    // to focus.
    const auto [decoy, decoyWindow] = other.startWindow("1", "0xc03030");
    ASSERT_NE(decoyWindow, 0u);
    platform::ProcessGuard users;
    if (kSessionByProfile) {
      auto [p, w] = ours.startWindow("1", "0x30a030", ours.onProfile(ours.dir.path / "users-own-profile"));
      ASSERT_NE(w, 0u);
      users = std::move(p);
    }
    ASSERT_TRUE(workElsewhere(decoyWindow));
    EXPECT_FALSE(WindowFocus(log, ShutdownRequest{}).focusFirefoxWindow(ours.session(), 1s));
    EXPECT_TRUE(x.isWithin(x.focusedWindow(), decoyWindow));

    // Ours, and a dialog-only process of ours on top: our main window wins,
    // whether it lies behind the other window or (under a window manager)
    // was minimised.
    const auto [main, mainWindow] = ours.startWindow("1");
    ASSERT_NE(mainWindow, 0u);
    // (Off the profile, which the main process holds: on Windows it is
    // still one of the session's processes.)
    const auto [dialog, dialogWindow] = ours.startWindow("transient", "0x3060c0", std::vector<std::string>{});
    ASSERT_NE(dialogWindow, 0u);
    std::vector<bool> rounds = {false};
    if (managed) rounds.push_back(true);
    for (bool minimised : rounds) {
      SCOPED_TRACE(minimised ? "minimised" : "behind the other window");
      ASSERT_TRUE(workElsewhere(decoyWindow));
      if (minimised) {
        ASSERT_TRUE(x.minimize(mainWindow));
      }
      auto located = locateFirefoxWindow(ours.session());
      ASSERT_TRUE(located.ok()) << located.error().message();
      EXPECT_EQ(*located, mainWindow);
      EXPECT_TRUE(WindowFocus(log, ShutdownRequest{}).focusFirefoxWindow(ours.session(), 5s));
      if (managed) {
        EXPECT_TRUE(eventually([&] { return x.activeWindow() == mainWindow; }, 5s)) << x.activeWindow();
      }
      EXPECT_TRUE(eventually([&] { return x.isWithin(x.focusedWindow(), mainWindow); }, 5s));
    }
    if (const std::string shots = platform::getEnv("ORV_TEST_SCREENSHOT_DIR"); !shots.empty()) {
      x.screenshot(shots + (managed ? "/focus-window-manager.png" : "/focus-test-browser.png"));
    }
    (void)log->close();
    EXPECT_EQ(launcherLines(logDir.path / "launcher.log"),
              std::vector<std::string>(rounds.size(), "firefox window focused hwnd=" + std::to_string(mainWindow)));
  }
}

// A session whose only window is a dialog: every attempt finds no main
// window, which is no error and is not logged, and the wait gives up.
TEST(WindowFocus, OnlyDialogWindowsAreNeverFocused) {
  TestDisplay x;
  ASSERT_TRUE(x.ok()) << "the test display did not start";
  ScopedEnv display("DISPLAY", x.display());
  TestBrowser ours;
  auto [dialog, w] = ours.startWindow("transient");
  ASSERT_NE(w, 0u);
  auto ids = firefoxProcessIDs(ours.session());
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(*ids, std::set<int>{dialog->pid()});  // the dialog is the session's
  auto located = locateFirefoxWindow(ours.session());
  ASSERT_TRUE(located.ok());
  EXPECT_EQ(*located, 0u);
  TempDir logDir;
  Logger log = openLog(logDir.str("launcher.log"));
  EXPECT_FALSE(WindowFocus(log, ShutdownRequest{}).focusFirefoxWindow(ours.session(), 1s));
  (void)log->close();
  EXPECT_EQ(launcherLines(logDir.path / "launcher.log"), std::vector<std::string>{});
  EXPECT_NE(x.focusedWindow(), w);
}


#ifndef _WIN32
// The run command's lookup of the bundle's browser (scripts/browser-session.sh,
// which run.sh sources): a browser that restarts itself detached on its first
// run of a profile, as Firefox does on a fresh home folder, is found by the
// profile it holds, its window is seen, and it is ended; the process the
// command started is long gone by then and nothing descends from it.
TEST(RunCommandLookup, FindsTheBrowserThatRestartedItselfDetached) {
  TestDisplay x;
  ASSERT_TRUE(x.ok()) << "the test display did not start";
  TestBrowser b;
  const fs::path stop = b.dir.path / "stop";
  // The restarted copy is nobody's child here: it ends with the test on
  // every way out (its stop file, then by force through the session).
  struct EndRestarted {
    const TestBrowser& b;
    fs::path stop;
    ~EndRestarted() {
      writeAll(stop, "");
      if (auto ids = firefoxProcessIDs(b.session())) {
        for (int pid : *ids) (void)platform::killProcessId(pid);
      }
    }
  } endRestarted{b, stop};
  // As run.sh: the browser started in the background as the launcher would,
  // then the lookup of the library.
  const std::string script = R"sh(
    set -u
    . "$1/scripts/browser-session.sh"
    firefox_exe="$(readlink -f "$2")"
    profile="$3"
    "$firefox_exe" -profile "$profile" &
    launcher_pid=$!  # what a lookup by ancestry would follow
    echo "started $launcher_pid"
    wait_for 60 firefox_window_up || { echo "no window"; exit 3; }
    echo "found $(firefox_pids)"
    end_firefox
    [ -z "$(firefox_pids)" ] || { echo "still running"; exit 4; }
    echo "ended"
  )sh";
  const fs::path out = b.dir.path / "lookup.out";
  std::vector<std::string> env = platform::withEnvironment(
      platform::environment(),
      {"DISPLAY=" + x.display(), "ORV_TEST_BROWSER_RESTART=1", "ORV_TEST_BROWSER_WINDOW=1",
       "ORV_TEST_BROWSER_RECORD_DIR=" + platform::utf8Path(b.records),
       "ORV_TEST_BROWSER_STOP_FILE=" + platform::utf8Path(stop)});
  auto started = testkit::startLogged("/bin/bash",
                                      {"-c", script, "lookup", ORV_SOURCE_DIR, platform::utf8Path(b.program),
                                       platform::utf8Path(b.profile)},
                                      env, platform::utf8Path(out));
  ASSERT_TRUE(started.ok()) << started.error().message();
  platform::ProcessGuard run = std::move(started).value();
  auto status = run->waitFor(3min);
  ASSERT_TRUE(status.has_value()) << "the lookup did not end\n" << readAll(out);
  const std::string said = readAll(out);
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << said;
  // The one it found is the restarted copy, not the process it started.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(said, m, std::regex(R"(started (\d+)\nfound (\d+)\n)"))) << said;
  EXPECT_NE(m[1].str(), m[2].str());
  const int restarted = std::stoi(m[2].str());
  EXPECT_TRUE(testkit::eventually([&] { return !platform::processRunning(restarted); }, 20s));
  auto left = firefoxProcessIDs(b.session());
  ASSERT_TRUE(left.ok()) << left.error().message();
  EXPECT_TRUE(left->empty());
}
#endif

}  // namespace
}  // namespace orv::launcher::testing
