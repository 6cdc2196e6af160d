/*
 * Writes, replaces and reads whole files with POSIX calls. A File owns one descriptor, with -1 for
 * closed or moved from, and its methods refuse to work on a closed one. writeFileAtomic builds on
 * it: a temporary file in the target's folder is written, given its mode, flushed and closed, and
 * only then renamed over the target. Both read functions open the file their own way and pass the
 * descriptor to readToEnd, which closes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "platform/fs.hpp"
#include "platform/fs_error.hpp"

namespace orv::platform {
namespace {

// A bare name such as "notes.txt" has an empty parent path, which open() would refuse; "." stands
// for it.
std::string parentDir(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// A rename is recorded in the folder, so the folder itself must be flushed for the new entry to
// survive a crash.
Error syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fsError("open", dir, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // EINVAL means the file system cannot flush a folder; that is taken as success.
  if (rc != 0 && err != EINVAL) return fsError("sync", dir, err);
  return {};
}

}  // namespace

Result<File> File::create(const std::string& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fsError("open", path, errno);
  // open() applies the mode only to a new file and cuts it by the umask: 0666 under umask 022
  // creates 0644. fchmod sets exactly what was asked, on existing files too.
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return fsError("chmod", path, err);
  }
  return File(fd, path);
}

// Unlike create, leaves the permissions of an existing file alone, and the umask applies to a new
// one. O_APPEND puts each write at the current end, even when others append too.
Result<File> File::openAppend(const std::string& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return fsError("open", path, errno);
  return File(fd, path);
}

Result<File> File::createNew(const std::string& dir, const std::string& name) {
  const std::string path = (std::filesystem::path(dir.empty() ? "." : dir) / name).string();
  // O_EXCL makes the check for an existing name and the creation one step, so two processes cannot
  // both get the same name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return File(fd, path);
  if (errno == EEXIST) return Error::withCause(fsError("open", path, errno).message(), errFileExists());
  return fsError("open", path, errno);
}

// The source gives up its descriptor, so just one File closes it.
File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The file held so far is closed without a report; call close() first where its result
    // matters.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}
File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Error File::write(std::string_view data) {
  if (handle_ < 0) return Error::make(fmt::format("write {}: file already closed", path_));
  while (!data.empty()) {
    // May take only part of the data; the loop sends the remainder, and a call interrupted by a
    // signal is repeated.
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error File::sync() {
  if (handle_ < 0) return Error::make(fmt::format("sync {}: file already closed", path_));
  if (::fsync(static_cast<int>(handle_)) != 0) return fsError("sync", path_, errno);
  return {};
}

Error File::close() {
  if (handle_ < 0) return Error::make(fmt::format("close {}: file already closed", path_));
  const int rc = ::close(static_cast<int>(handle_));
  // Cleared even when close fails: the number may already belong to another file, and the
  // destructor must not close it again.
  handle_ = -1;
  if (rc != 0) return fsError("close", path_, errno);
  return {};
}

Error File::setMode(unsigned mode) {
  if (handle_ < 0) return Error::make(fmt::format("chmod {}: file already closed", path_));
  if (::fchmod(static_cast<int>(handle_), mode) != 0) return fsError("chmod", path_, errno);
  return {};
}

// Each step runs only if the ones before it succeeded. The mode is set before the rename, so the
// file never shows up under `path` with the temporary permissions, and the flush comes first so
// that the new name cannot point at data not yet on disk.
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = parentDir(path);
  // In the same folder because rename cannot move a file across file systems.
  auto tmp = File::createTemp(dir, atomicWriteTempPrefix(path) + "*");
  if (!tmp) return tmp.error();
  const std::string tmpPath = tmp->path();
  Error err = tmp->write(data);
  if (!err) err = tmp->setMode(mode);
  if (!err) err = tmp->sync();
  if (!err) err = tmp->close();
  if (!err && ::rename(tmpPath.c_str(), path.c_str()) != 0) err = fsError("rename", tmpPath, errno);
  if (err) {
    ::unlink(tmpPath.c_str());
    return err;
  }
  syncDir(dir);
  return {};
}

Error replaceFileAtomically(const std::string& src, const std::string& dst) {
  {
    const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fsError("open", src, errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fsError("sync", src, err);
  }
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    return Error::make(fmt::format("rename {} {}: {}", src, dst, std::strerror(errno)));
  }
  return syncDir(parentDir(dst));
}

namespace {

// Reads the open `fd` to its end and closes it; more than `maxBytes` fails.
Result<std::string> readToEnd(int fd, const std::string& path, uint64_t maxBytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      // Checked after each block, so a file that grows while it is read is caught as well. With a
      // limit of 100, 100 bytes pass and 101 fail.
      if (out.size() > maxBytes) {
        ::close(fd);
        return Error::make(fmt::format("{}: larger than {} bytes", path, maxBytes));
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return fsError("read", path, err);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fsError("open", path, errno);
  // The largest value of the type, so the limit never applies.
  return readToEnd(fd, path, UINT64_MAX);
}

Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes) {
  // Opened without waiting: a pipe with no writer would hold open() itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fsError("open", path, errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read even if the path
  // is replaced in between.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fsError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::make(fmt::format("{}: not a regular file", path));
  }
  return readToEnd(fd, path, maxBytes);
}

Error setFileMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return fsError("chmod", path, errno);
  return {};
}

}  // namespace orv::platform
