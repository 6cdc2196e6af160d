// Following a browser session by its program file, the quiet period, and
// focusing its window on a private X server, with the test browser program.
#include "launcher/firefox_watch.hpp"
#include "launcher_fixture.hpp"
#include "platform/program_procs.hpp"

namespace orv::launcher::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kBrowserFile = exe("firefox");

// Whether the system resolves a program's path before it compares process
// images with it (POSIX follows links, so a missing program is an error);
// Windows compares the cleaned path as it is.
bool resolvesProgramPaths() { return !platform::programMatchPath("/nonexistent/orv-no-such-program").ok(); }

// A copy of the test browser at {folder}/browser/firefox.
struct TestBrowser {
  TempDir dir;
  fs::path program = dir.path / "browser" / kBrowserFile;
  fs::path records = dir.path / "records";
  TestBrowser() {
    copyProgram(testBin("orv-test-window-browser"), program);
    fs::create_directories(records);
  }
  // Starts one process; `extra` adds to the environment.
  platform::ProcessGuard start(const std::vector<std::string>& extra = {}) const {
    platform::ProcessSpec spec;
    spec.program = program.string();
    std::vector<std::string> add = {"ORV_TEST_BROWSER_RECORD_DIR=" + records.string()};
    add.insert(add.end(), extra.begin(), extra.end());
    spec.env = withEnv(add);
    auto p = platform::Process::start(spec);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p) return {};
    return platform::ProcessGuard(std::move(p.value()), 500ms);
  }
  // Starts one process that opens a window ("1", or "transient" for a
  // dialog); its window once it is shown, 0 when none appeared.
  std::pair<platform::ProcessGuard, unsigned long> startWindow(const std::string& mode,
                                                               const std::string& color = "0x3060c0") const {
    auto p = start({"ORV_TEST_BROWSER_WINDOW=" + mode, "ORV_TEST_BROWSER_COLOR=" + color});
    if (!p.has()) return {std::move(p), 0};
    const nlohmann::json rec = recordOf(p->pid());
    const unsigned long w = rec.is_object() ? rec.value("window", 0ul) : 0ul;
    return {std::move(p), w};
  }
  // The record of process `pid`, once written and readable.
  nlohmann::json recordOf(int pid) const {
    const fs::path f = records / ("browser-" + std::to_string(pid) + ".json");
    nlohmann::json rec;
    if (!eventually([&] { return !(rec = readBrowserRecord(f)).is_discarded(); }, 10s)) return {};
    return rec;
  }
  static std::vector<std::string> withEnv(const std::vector<std::string>& add) {
    auto env = platform::environment();
    env.insert(env.end(), add.begin(), add.end());
    return env;
  }
};

TEST(SessionWatch, CountsOnlyProcessesOfTheGivenProgramFile) {
  TestBrowser ours, other;
  auto none = firefoxProcessIDs(ours.program.string());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto o = other.start();
  auto a = ours.start();
  auto b = ours.start();
  ASSERT_TRUE(a.has() && b.has() && o.has());
  auto ids = firefoxProcessIDs(ours.program.string());
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::set<int>{a->pid(), b->pid()}));
  // The same program named with redundant elements matches, and through a
  // link where the system lets us make one.
  auto redundant = isFirefoxRunning((ours.dir.path / "browser" / "." / "." / kBrowserFile).string());
  ASSERT_TRUE(redundant.ok()) << redundant.error().message();
  EXPECT_TRUE(*redundant);
  std::error_code ec;
  fs::create_directory_symlink(ours.dir.path / "browser", ours.dir.path / "link", ec);
  if (!ec) {
    auto viaLink = isFirefoxRunning((ours.dir.path / "link" / "." / kBrowserFile).string());
    ASSERT_TRUE(viaLink.ok());
    EXPECT_TRUE(*viaLink);
  }
  // A missing program is a detection error where paths are resolved, and
  // otherwise simply has no processes.
  auto missing = isFirefoxRunning((ours.dir.path / "nothing").string());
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
  EXPECT_FALSE(waitForFirefoxSession(b.program.string(), 1200ms, log));
  platform::ProcessGuard late;
  std::thread starter([&] {
    std::this_thread::sleep_for(700ms);
    late = b.start();
  });
  EXPECT_TRUE(waitForFirefoxSession(b.program.string(), 10s, log));
  starter.join();
  // A program that cannot be resolved logs one error per attempt (where
  // paths are resolved; elsewhere it is only never seen).
  EXPECT_FALSE(waitForFirefoxSession(logDir.str("missing"), 1200ms, log));
  (void)log->close();
  auto lines = launcherLines(logDir.path / "launcher.log");
  if (resolvesProgramPaths()) {
    EXPECT_GE(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_EQ(l.rfind("firefox detect error: resolve ", 0), 0u) << l;
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

// Processes that come and go with gaps shorter than the quiet period keep
// the wait going; it ends only once none has been seen for the whole period.
TEST(SessionWatch, ExitWaitEndsOnlyAfterTheQuietPeriod) {
  TestBrowser b;
  TempDir logDir;
  Logger log = openLog(logDir.str("launcher.log"));
  auto first = b.start();
  ASSERT_TRUE(first.has());
  std::atomic<bool> returned{false};
  Clock::time_point returnedAt;
  std::thread waiter([&] {
    waitForFirefoxExit(b.program.string(), 3s, log);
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
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(returned.load());
  second.reset();
  const auto lastEnd = Clock::now();
  ASSERT_TRUE(eventually([&] { return returned.load(); }, 15s));
  EXPECT_GE(returnedAt - lastEnd, 3s);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir logDir;
    Logger log = openLog(logDir.str("launcher.log"));
    auto fakeNow = Clock::time_point{} + 1h;
    int attempts = 0;
    firefoxWindowFocusOps ops;
    ops.now = [&] { return fakeNow; };
    ops.sleep = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, 250ms);
      fakeNow += d;
    };
    ops.locate = [&](const std::string& path) {
      EXPECT_EQ(path, "/b/firefox");
      return c.locate(++attempts);
    };
    if (c.focus) ops.focus = c.focus;
    EXPECT_EQ(focusFirefoxWindow("/b/firefox", 5s, log, ops), c.want);
    EXPECT_EQ(attempts, c.attempts);
    (void)log->close();
    EXPECT_EQ(launcherLines(logDir.path / "launcher.log"), c.lines);
  }
  EXPECT_EQ(focusWindow(0).message(), "invalid hwnd");
}

// On a bare X server the window is raised and focused directly; under a
// window manager it is activated through the manager, which then reports it
// active and gives it the input focus, also after it was minimised. A
// window of the same program from another folder is never focused.
TEST(WindowFocus, FocusesTheBrowsersWindowAndNeverAnotherInstallations) {
  for (bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "under a window manager" : "without a window manager");
    TestDisplay x;
    ASSERT_TRUE(x.ok()) << "the test display did not start";
    if (managed) {
      ASSERT_TRUE(x.startWindowManager()) << "the window manager (openbox) did not start";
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

    // Only another installation's window: nothing to focus.
    const auto [decoy, decoyWindow] = other.startWindow("1", "0xc03030");
    ASSERT_NE(decoyWindow, 0u);
    ASSERT_TRUE(workElsewhere(decoyWindow));
    EXPECT_FALSE(focusFirefoxWindow(ours.program.string(), 1s, log));
    EXPECT_TRUE(x.isWithin(x.focusedWindow(), decoyWindow));

    // Ours, and a dialog-only process of ours on top: our main window wins,
    // whether it lies behind the other window or (under a window manager)
    // was minimised.
    const auto [main, mainWindow] = ours.startWindow("1");
    ASSERT_NE(mainWindow, 0u);
    const auto [dialog, dialogWindow] = ours.startWindow("transient");
    ASSERT_NE(dialogWindow, 0u);
    std::vector<bool> rounds = {false};
    if (managed) rounds.push_back(true);
    for (bool minimised : rounds) {
      SCOPED_TRACE(minimised ? "minimised" : "behind the other window");
      ASSERT_TRUE(workElsewhere(decoyWindow));
      if (minimised) {
        ASSERT_TRUE(x.minimize(mainWindow));
      }
      auto located = locateFirefoxWindow(ours.program.string());
      ASSERT_TRUE(located.ok()) << located.error().message();
      EXPECT_EQ(*located, mainWindow);
      EXPECT_TRUE(focusFirefoxWindow(ours.program.string(), 5s, log));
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

TEST(WindowFocus, OnlyDialogWindowsAreNeverFocused) {
  TestDisplay x;
  ASSERT_TRUE(x.ok()) << "the test display did not start";
  ScopedEnv display("DISPLAY", x.display());
  TestBrowser ours;
  const auto [dialog, w] = ours.startWindow("transient");
  ASSERT_NE(w, 0u);
  auto located = locateFirefoxWindow(ours.program.string());
  ASSERT_TRUE(located.ok());
  EXPECT_EQ(*located, 0u);
  EXPECT_FALSE(focusFirefoxWindow(ours.program.string(), 1s, nullptr));
  EXPECT_NE(x.focusedWindow(), w);
}

}  // namespace
}  // namespace orv::launcher::testing
