#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/process.hpp"

extern char** environ;

namespace orv::platform {

struct Process::State {
  pid_t pid = -1;
  int outFd = -1;  // read end of the capture pipe
  std::mutex mu;   // guards reaped/status
  bool reaped = false;
  ExitStatus status;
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
  const int rc = spec.searchPath ? posix_spawnp(&pid, spec.program.c_str(), &fa.fa, &attr.a, argv.data(), envArg)
                                 : posix_spawn(&pid, spec.program.c_str(), &fa.fa, &attr.a, argv.data(), envArg);
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    return startError(spec.program, rc);
  }
  state->pid = pid;
  state->outFd = pipeFds[0];
  return Process(std::move(state));
}

Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

int Process::pid() const { return s_ ? s_->pid : -1; }

Error Process::kill() {
  if (!s_) return Error::make("process not started");
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return Error::make("os: process already finished");
  if (::kill(s_->pid, SIGKILL) != 0) return Error::make(fmt::format("kill: {}", std::strerror(errno)));
  return {};
}

Error Process::terminate() {
  if (!s_) return Error::make("process not started");
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return Error::make("os: process already finished");
  if (::kill(s_->pid, SIGTERM) != 0) return Error::make(fmt::format("terminate: {}", std::strerror(errno)));
  return {};
}

Error Process::interrupt() {
  if (!s_) return Error::make("process not started");
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return Error::make("os: process already finished");
  if (::kill(s_->pid, SIGINT) != 0) return Error::make(fmt::format("interrupt: {}", std::strerror(errno)));
  return {};
}

Result<ExitStatus> Process::wait() {
  if (!s_) return Error::make("process not started");
  {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return s_->status;
  }
  // Wait without reaping, so that kill() never signals a recycled pid.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return s_->status;
    return Error::make(fmt::format("wait: {}", std::strerror(errno)));
  }
  std::lock_guard lock(s_->mu);
  if (!s_->reaped) {
    int st = 0;
    if (::waitpid(s_->pid, &st, 0) == s_->pid) s_->status = fromWaitStatus(st);
    s_->reaped = true;
  }
  return s_->status;
}

std::optional<ExitStatus> Process::tryWait() {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return s_->status;
  int st = 0;
  const pid_t r = ::waitpid(s_->pid, &st, WNOHANG);
  if (r == s_->pid) {
    s_->status = fromWaitStatus(st);
    s_->reaped = true;
    return s_->status;
  }
  return std::nullopt;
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

Error killByImageName(const std::string& imageName) {
  const auto procs = listProcesses();
  const int self = static_cast<int>(::getpid());
  std::multimap<int, int> children;
  std::set<int> targets;
  for (const auto& p : procs) {
    children.emplace(p.parentPid, p.pid);
    if (p.pid != self && !p.exePath.empty() && std::filesystem::path(p.exePath).filename() == imageName) {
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

}  // namespace orv::platform
