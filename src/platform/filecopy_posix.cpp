/*
 * Copies one file's content and creates one folder with POSIX calls, as the backend under the
 * shared tree walk. copyFile opens the source, has makeDirs prepare the target's folder, which
 * comes back here through makeOneDir and parentFolder, and hands both descriptors to copyData.
 * That tries the kernel's copy first and falls back to copyByReading. Both work at the
 * descriptors' own positions, so the fallback can take over in the middle of a file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/filecopy.hpp"
#include "platform/filecopy_dirs.hpp"
#include "platform/fs_error.hpp"

namespace orv::platform {

std::string parentFolder(const std::string& path) {
  // Trailing and doubled slashes do not count: "a//b/" gives "a", "/a" gives "/", and "a" gives
  // ".".
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  const auto keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? std::string("/") : path.substr(0, keep + 1);
}

namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Plain read/write loop for what the kernel cannot copy by itself (pipes,
// special files, file systems without copy support).
Error copyByReading(int in, const std::string& src, int out, const std::string& dst) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsError("read", src, errno);
    }
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      // A write may take fewer bytes than asked; the rest goes out before the buffer is filled
      // again.
      const ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fsError("write", dst, errno);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
}

Error copyData(int in, const std::string& src, int out, const std::string& dst) {
  // copy_file_range keeps the bytes in the kernel (and may share extents on
  // file systems that support it).
  bool copiedAny = false;
  for (;;) {
    // The null offsets make the call use and advance both file positions, so each round goes on
    // where the last one ended, at most 1 GiB at a time.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copiedAny = true;
      continue;
    }
    if (n == 0) {
      // Some pseudo files report 0 although they have content: read them.
      if (!copiedAny) return copyByReading(in, src, out, dst);
      return {};
    }
    const int err = errno;
    if (err == EINTR) continue;
    // These errors mean that the kernel cannot copy between this pair of files, not that the data
    // is unreadable, so the plain loop gets its try.
    if (err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EPERM || err == EBADF ||
        err == ETXTBSY) {
      return copyByReading(in, src, out, dst);
    }
    if (err == EISDIR) return fsError("read", src, err);
    return Error::make(fmt::format("copy {} to {}: {}", src, dst, std::strerror(err)));
  }
}

}  // namespace

DirMade makeOneDir(const std::string& path, unsigned mode, Error& failure) {
  if (::mkdir(path.c_str(), mode) == 0) return DirMade::made;
  const int err = errno;
  // isDir follows links, so a link to a folder counts as an existing folder.
  if (err == EEXIST && isDir(path)) return DirMade::exists;
  // A plain file of that name is reported as "not a directory", which says more than "exists".
  failure = fsError("mkdir", path, err == EEXIST ? ENOTDIR : err);
  return err == ENOENT && !path.empty() ? DirMade::parentMissing : DirMade::failed;
}

Error copyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fsError("open", src, errno);
  (void)makeDirs(parentFolder(dst), 0755);
  const int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Kept before close, which may change errno.
    const int err = errno;
    ::close(in);
    return fsError("open", dst, err);
  }
  Error err = copyData(in, src, out, dst);
  ::close(in);
  if (err) {
    ::close(out);
    return err;
  }
  if (::close(out) != 0) return fsError("close", dst, errno);
  return {};
}

}  // namespace orv::platform
