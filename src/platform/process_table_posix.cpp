#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/process_table.hpp"

namespace orv::platform {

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

}  // namespace orv::platform
