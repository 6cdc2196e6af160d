#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/fs_error.hpp"
#include "platform/program_procs.hpp"

namespace orv::platform {

Result<std::string> programMatchPath(const std::string& programPath) {
  // The kernel reports a process's executable with every link resolved, so
  // the browser link of the bundle is resolved the same way.
  std::error_code ec;
  auto p = std::filesystem::canonical(programPath, ec);
  if (ec) return fsError("resolve", programPath, ec);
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

namespace {

// The process holding a write lock on the profile's lock file, 0 when none
// does (or no browser has run on the profile yet).
Result<int> profileLockHolder(const std::string& profileDir) {
  const std::string lockFile = (std::filesystem::path(profileDir) / ".parentlock").string();
  const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    return Error::make(fmt::format("open {}: {}", lockFile, std::strerror(errno)));
  }
  // Closing a file drops this process's own record locks on it; it holds
  // none on a browser profile.
  struct flock query{};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  const int rc = ::fcntl(fd, F_GETLK, &query);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::make(fmt::format("query the lock of {}: {}", lockFile, std::strerror(err)));
  return query.l_type == F_UNLCK ? 0 : static_cast<int>(query.l_pid);
}

}  // namespace

Result<std::set<int>> browserSessionProcessIDs(const std::string& programPath, const std::string& profileDir) {
  auto target = programMatchPath(programPath);
  if (!target) return target.error();
  auto holder = profileLockHolder(profileDir);
  if (!holder) return holder.error();
  std::set<int> ids;
  if (*holder > 0) {
    // Another program holding the lock is not the browser's session.
    if (auto m = processPathMatches(*holder, *target); m && *m) ids.insert(*holder);
  }
  return ids;
}

}  // namespace orv::platform
