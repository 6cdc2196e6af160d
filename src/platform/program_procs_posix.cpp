#include <dirent.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/program_procs.hpp"

namespace orv::platform {

Result<std::string> programMatchPath(const std::string& programPath) {
  // The kernel reports a process's executable with every link resolved, so
  // the browser link of the bundle is resolved the same way.
  std::error_code ec;
  auto p = std::filesystem::canonical(programPath, ec);
  if (ec) return Error::make(fmt::format("resolve {}: {}", programPath, ec.message()));
  return p.string();
}

Result<bool> processPathMatches(int pid, const std::string& target) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return Error::make(fmt::format("read image path of process {}: {}", pid, ec.message()));
  return exe.string() == target;
}

Result<std::set<int>> programProcessIDs(const std::string& programPath, bool firstOnly) {
  auto target = programMatchPath(programPath);
  if (!target) return target.error();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return Error::make(fmt::format("open /proc: {}", std::strerror(errno)));
  std::set<int> ids;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    int pid = 0;
    for (char c : name) pid = pid * 10 + (c - '0');
    // A process that has ended, or that we may not inspect, has no readable
    // image path and is left out.
    auto m = processPathMatches(pid, *target);
    if (m && *m) {
      ids.insert(pid);
      if (firstOnly) break;
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::make(fmt::format("read /proc: {}", std::strerror(err)));
  return ids;
}

}  // namespace orv::platform
