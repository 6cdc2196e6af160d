#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/process.hpp"
#include "platform/search_path.hpp"
#include "platform/process_state.hpp"

extern char** environ;

namespace orv::platform {

struct Process::State {
  pid_t pid = -1;
  int outFd = -1;  // read end of the capture pipe
  ExitRecord exit;
  ~State() {
    if (outFd >= 0) ::close(outFd);
  }
};

std::string ExitStatus::describe() const {
  if (signal != 0) {
    if (signal == SIGKILL) return "signal: killed";
    if (signal == SIGTERM) return "signal: terminated";
    if (signal == SIGINT) return "signal: interrupt";
    const char* name = strsignal(signal);
    return fmt::format("signal: {}", name != nullptr ? name : std::to_string(signal));
  }
  return fmt::format("exit status {}", code);
}

namespace {

Error startError(const std::string& program, int err) {
  return Error::make(fmt::format("fork/exec {}: {}", program, std::strerror(err)));
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
  posix_spawnattr_t a;
  Attr() { posix_spawnattr_init(&a); }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

// Sets up `target` (0, 1 or 2) in the child as `mode` asks.
void addStream(FileActions& fa, int target, Stdio mode, const std::string& file, int pipeWrite) {
  switch (mode) {
    case Stdio::inherit:
      break;
    case Stdio::null:
      posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stdio::parentStderr:
      if (target != 2) posix_spawn_file_actions_adddup2(&fa.fa, 2, target);
      break;
    case Stdio::appendFile:
      posix_spawn_file_actions_addopen(&fa.fa, target, file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      break;
    case Stdio::readFile:
      if (target == 0) posix_spawn_file_actions_addopen(&fa.fa, target, file.c_str(), O_RDONLY, 0);
      break;
    case Stdio::capture:
      if (pipeWrite >= 0) posix_spawn_file_actions_adddup2(&fa.fa, pipeWrite, target);
      break;
  }
}

ExitStatus fromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.code = -1;
  }
  return s;
}

// Children that must end with us are forked from this one thread. The kernel
// sends a child its parent-death signal when the *thread* that forked it
// ends, not the process, and the threads that ask for a start (one per HTTP
// request) come and go long before the agent does. The thread lives as long
// as the process; once it is gone (at exit) a start runs on its caller.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner s;
    return s;
  }
  // Runs `fork` on the spawner thread and returns its result.
  int run(const std::function<int()>& fork) {
    std::packaged_task<int()> task(fork);
    auto result = task.get_future();
    {
      std::unique_lock lock(mu_);
      if (stopping_) {
        lock.unlock();
        task();
        return result.get();
      }
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }
  ~Spawner() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

 private:
  Spawner() : thread_([this] { loop(); }) {}
  void loop() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<int()>> queue_;
  bool stopping_ = false;
  std::jthread thread_;  // last: starts after the members it uses, joined first
};

// Everything the child does between fork and exec, prepared before the fork:
// in the child of a threaded process only async-signal-safe calls are safe.
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  Stdio modes[3] = {Stdio::null, Stdio::inherit, Stdio::inherit};
  const char* files[3] = {nullptr, nullptr, nullptr};
  int pipeWrite = -1;  // write end of the capture pipe
  const char* workDir = nullptr;
  int errPipe = -1;    // write end: the errno of a failed start
  pid_t parent = 0;
  int maxFd = 1024;
};

[[noreturn]] void failChild(int errPipe, int err) {
  const ssize_t n = ::write(errPipe, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

// Opens `target` (0, 1 or 2) as the plan asks.
void openStream(const ExecPlan& p, int target) {
  int fd = -1;
  switch (p.modes[target]) {
    case Stdio::inherit:
      return;
    case Stdio::parentStderr:
      if (target != 2 && ::dup2(2, target) < 0) failChild(p.errPipe, errno);
      return;
    case Stdio::capture:
      if (p.pipeWrite >= 0 && ::dup2(p.pipeWrite, target) < 0) failChild(p.errPipe, errno);
      return;
    case Stdio::null:
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      break;
    case Stdio::appendFile:
      fd = ::open(p.files[target], O_WRONLY | O_CREAT | O_APPEND, 0644);
      break;
    case Stdio::readFile:
      if (target != 0) return;
      fd = ::open(p.files[target], O_RDONLY);
      break;
  }
  if (fd < 0) failChild(p.errPipe, errno);
  if (fd != target) {
    if (::dup2(fd, target) < 0) failChild(p.errPipe, errno);
    ::close(fd);
  }
}

[[noreturn]] void execTiedChild(const ExecPlan& p) {
  // Killed when the spawner thread, that is this process's parent, ends.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(p.errPipe, errno);
  // The parent may have died before the request took effect.
  if (::getppid() != p.parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) openStream(p, target);
  if (p.workDir != nullptr && ::chdir(p.workDir) != 0) failChild(p.errPipe, errno);
  // Nothing of ours leaks into the program; the error pipe closes on exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.maxFd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(p.path, p.argv, p.envp);
  failChild(p.errPipe, errno);
}

// Starts `spec` tied to this process's life (see Spawner); 0 or an errno.
int forkTiedChild(const ProcessSpec& spec, char* const* argv, char* const* envp, int pipeWrite, pid_t& pid) {
  const std::string program =
      spec.searchPath && spec.program.find('/') == std::string::npos ? findOnSearchPath(spec.program) : spec.program;
  if (program.empty()) return ENOENT;
  int errPipe[2] = {-1, -1};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return errno;
  ExecPlan plan;
  plan.path = program.c_str();
  plan.argv = argv;
  plan.envp = envp;
  plan.modes[0] = spec.in == Stdio::capture ? Stdio::null : spec.in;
  plan.modes[1] = spec.out;
  plan.modes[2] = spec.err;
  plan.files[0] = spec.inFile.c_str();
  plan.files[1] = spec.outFile.c_str();
  plan.files[2] = spec.errFile.c_str();
  plan.pipeWrite = pipeWrite;
  plan.workDir = spec.workDir.empty() ? nullptr : spec.workDir.c_str();
  plan.errPipe = errPipe[1];
  plan.parent = ::getpid();
  if (const long max = ::sysconf(_SC_OPEN_MAX); max > 0) plan.maxFd = static_cast<int>(max);

  const int forked = Spawner::instance().run([&plan] {
    const pid_t child = ::fork();
    if (child == 0) execTiedChild(plan);
    return child < 0 ? -errno : static_cast<int>(child);
  });
  ::close(errPipe[1]);
  if (forked < 0) {
    ::close(errPipe[0]);
    return -forked;
  }
  int childErr = 0;
  ssize_t n = 0;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // The exec failed: reap the child, report its reason.
    int st = 0;
    while (::waitpid(forked, &st, 0) < 0 && errno == EINTR) {
    }
    return childErr;
  }
  pid = static_cast<pid_t>(forked);
  return 0;
}

}  // namespace

Result<Process> Process::start(const ProcessSpec& spec) {
  auto state = std::make_shared<State>();
  int pipeFds[2] = {-1, -1};
  const bool capture = spec.out == Stdio::capture || spec.err == Stdio::capture;
  if (capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) return startError(spec.program, errno);

  FileActions fa;
  addStream(fa, 0, spec.in == Stdio::capture ? Stdio::null : spec.in, spec.inFile, -1);
  addStream(fa, 1, spec.out, spec.outFile, pipeFds[1]);
  addStream(fa, 2, spec.err, spec.errFile, pipeFds[1]);
  if (!spec.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, spec.workDir.c_str());
  // Nothing of ours (listening sockets, log files) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);

  Attr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with default signal handling and nothing blocked, even
  // when the parent blocks its shutdown signals for a waiting thread.
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStore;
  argStore.push_back(spec.program);
  argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (spec.env) {
    envStore = *spec.env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  int rc = 0;
  if (spec.endWithParent) {
    rc = forkTiedChild(spec, argv.data(), envArg, pipeFds[1], pid);
  } else {
    rc = spec.searchPath ? posix_spawnp(&pid, spec.program.c_str(), &fa.fa, &attr.a, argv.data(), envArg)
                         : posix_spawn(&pid, spec.program.c_str(), &fa.fa, &attr.a, argv.data(), envArg);
  }
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    return startError(spec.program, rc);
  }
  state->pid = pid;
  state->outFd = pipeFds[0];
  return Process(std::move(state));
}

std::string findOnSearchPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  // posix_spawnp's own choice when PATH is unset or empty.
  const std::string path = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    const size_t len = (end == std::string::npos ? path.size() : end) - start;
    // An empty entry means the current folder.
    const std::string candidate = (len == 0 ? std::string(".") : path.substr(start, len)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

int Process::pid() const { return s_ ? s_->pid : -1; }

namespace {

// Sends `sig` to the process unless it has been reaped.
Error sendSignal(Process::State* s, int sig, const char* what) {
  if (s == nullptr) return Error::make("process not started");
  return s->exit.whileRunning([&]() -> Error {
    if (::kill(s->pid, sig) != 0) return Error::make(fmt::format("{}: {}", what, std::strerror(errno)));
    return {};
  });
}

}  // namespace

Error Process::kill() { return sendSignal(s_.get(), SIGKILL, "kill"); }
Error Process::terminate() { return sendSignal(s_.get(), SIGTERM, "terminate"); }
Error Process::interrupt() { return sendSignal(s_.get(), SIGINT, "interrupt"); }
Error Process::hangUp() { return sendSignal(s_.get(), SIGHUP, "hang up"); }

Result<ExitStatus> Process::wait() {
  if (!s_) return Error::make("process not started");
  // Wait without reaping, so that kill() never signals a recycled pid.
  siginfo_t info{};
  for (;;) {
    if (auto st = s_->exit.poll([] { return std::optional<ExitStatus>(); })) return *st;
    if (::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    if (auto st = s_->exit.poll([] { return std::optional<ExitStatus>(); })) return *st;
    return Error::make(fmt::format("wait: {}", std::strerror(errno)));
  }
  return *s_->exit.poll([&] {
    int st = 0;
    // Reaped here, or by another waiter just before (then its status stands).
    return ::waitpid(s_->pid, &st, 0) == s_->pid ? fromWaitStatus(st) : ExitStatus{};
  });
}

std::optional<ExitStatus> Process::tryWait() {
  if (!s_) return std::nullopt;
  return s_->exit.poll([&]() -> std::optional<ExitStatus> {
    int st = 0;
    if (::waitpid(s_->pid, &st, WNOHANG) == s_->pid) return fromWaitStatus(st);
    return std::nullopt;
  });
}

Result<std::string> Process::readOutput() {
  if (!s_ || s_->outFd < 0) return Error::make("output not captured");
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(s_->outFd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(s_->outFd);
  s_->outFd = -1;
  return out;
}

std::vector<ProcessInfo> listProcesses() {
  std::vector<ProcessInfo> out;
  const uid_t me = ::getuid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    ProcessInfo info;
    info.pid = std::stoi(name);
    std::ifstream statFile(entry.path() / "stat");
    std::string line;
    if (!std::getline(statFile, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char stateChar = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &stateChar, &ppid) != 2) continue;
    if (stateChar == 'Z') continue;
    info.parentPid = ppid;
    std::error_code linkErr;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkErr);
    if (!linkErr) {
      std::string p = exe.string();
      constexpr std::string_view deleted = " (deleted)";
      if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0) {
        p.resize(p.size() - deleted.size());
      }
      info.exePath = std::move(p);
    }
    out.push_back(std::move(info));
  }
  return out;
}

namespace {

// The process namespace a process runs in (0 when it cannot be read). A
// process in another one (a test run's own, a container) belongs to another
// session of the machine, as a program in another Windows session does, even
// under the same user.
ino_t processNamespace(const std::string& procEntry) {
  struct stat st{};
  return ::stat((procEntry + "/ns/pid").c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

Error killByImageName(const std::string& imageName) {
  const auto procs = listProcesses();
  const int self = static_cast<int>(::getpid());
  const ino_t ownNamespace = processNamespace("/proc/self");
  std::multimap<int, int> children;
  std::set<int> targets;
  for (const auto& p : procs) {
    children.emplace(p.parentPid, p.pid);
    if (p.pid != self && !p.exePath.empty() && std::filesystem::path(p.exePath).filename() == imageName &&
        processNamespace("/proc/" + std::to_string(p.pid)) == ownNamespace) {
      targets.insert(p.pid);
    }
  }
  // Whole trees, as a forced tree kill does.
  std::vector<int> stack(targets.begin(), targets.end());
  while (!stack.empty()) {
    const int pid = stack.back();
    stack.pop_back();
    auto [lo, hi] = children.equal_range(pid);
    for (auto it = lo; it != hi; ++it) {
      if (it->second != self && targets.insert(it->second).second) stack.push_back(it->second);
    }
  }
  std::string failures;
  for (const int pid : targets) {
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
      failures += fmt::format("{}pid {}: {}", failures.empty() ? "" : "; ", pid, std::strerror(errno));
    }
  }
  if (!failures.empty()) return Error::make(fmt::format("kill {}: {}", imageName, failures));
  return {};
}

std::optional<std::chrono::milliseconds> processorTime(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(statFile, line)) return std::nullopt;
  // pid (comm) state ... with utime and stime the 14th and 15th fields;
  // comm may hold blanks and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(line.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return std::nullopt;
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(ticks));
}

bool processRunning(int pid) {
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  // pid (comm) state ...: a zombie has ended.
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(statFile, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

Error killProcessId(int pid) {
  if (pid <= 0) return Error::make(fmt::format("kill pid {}: no such process", pid));
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
    return Error::make(fmt::format("kill pid {}: {}", pid, std::strerror(errno)));
  }
  return {};
}

int parentProcessId() { return static_cast<int>(::getppid()); }

int currentProcessId() { return static_cast<int>(::getpid()); }

std::string forcedEndDescription() { return "signal: killed"; }

}  // namespace orv::platform
