/*
 * Writes, replaces and reads whole files with Win32 calls. A File keeps its HANDLE as an integer,
 * with -1, the value of INVALID_HANDLE_VALUE, for closed or moved from. Paths are UTF-8 text and
 * are widened for each system call. writeFileAtomic fills and flushes a temporary file, closes it,
 * moves it over the target with replaceFileAtomically and sets the mode last. Modes come down to
 * the read-only attribute, which setFileMode applies by path.
 */
#include <windows.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>

#include "platform/fs.hpp"
#include "platform/fs_error.hpp"
#include "platform/paths.hpp"
#include "platform/wide.hpp"

namespace orv::platform {
namespace {

HANDLE h(intptr_t v) { return reinterpret_cast<HANDLE>(v); }

// Converts through pathFromUtf8, since a path built directly from a narrow string would be read in
// the system's code page and spoil non-ASCII names.
std::string parentDir(const std::string& path) {
  auto parent = pathFromUtf8(path).parent_path();
  return parent.empty() ? std::string(".") : utf8Path(parent);
}

}  // namespace

Result<File> File::create(const std::string& path, unsigned mode) {
  // While this handle is open, others may read the file but not open it for writing.
  HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return fsError("open", path, GetLastError());
  File file(reinterpret_cast<intptr_t>(f), path);
  // On failure the destructor of `file` closes the handle.
  if (Error e = file.setMode(mode)) return e;
  return file;
}

// The mode is ignored here. Having only FILE_APPEND_DATA access makes each write go to the end of
// the file, and sharing write access lets several processes append to the same file.
Result<File> File::openAppend(const std::string& path, unsigned) {
  HANDLE f = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return fsError("open", path, GetLastError());
  return File(reinterpret_cast<intptr_t>(f), path);
}

Result<File> File::createNew(const std::string& dir, const std::string& name) {
  const std::string path = utf8Path(pathFromUtf8(dir.empty() ? "." : dir) / pathFromUtf8(name));
  // CREATE_NEW checks for the name and creates the file in one step; a taken name comes back with
  // errFileExists as its cause, so that a caller can tell it from other failures.
  HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) return File(reinterpret_cast<intptr_t>(f), path);
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_EXISTS) return Error::withCause(fsError("open", path, err).message(), errFileExists());
  return fsError("open", path, err);
}

// The source gives up its handle, so just one File closes it.
File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // Compared with -1 exactly, as a handle is an opaque value whose sign says nothing.
    if (handle_ != -1) CloseHandle(h(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}
File::~File() {
  if (handle_ != -1) CloseHandle(h(handle_));
}

Error File::write(std::string_view data) {
  if (handle_ == -1) return Error::make(fmt::format("write {}: file already closed", path_));
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // become 1, 1 and 0.5. Without the limit the cast would cut the size.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(h(handle_), data.data(), chunk, &n, nullptr)) return fsError("write", path_, GetLastError());
    data.remove_prefix(n);
  }
  return {};
}

Error File::sync() {
  if (handle_ == -1) return Error::make(fmt::format("sync {}: file already closed", path_));
  if (!FlushFileBuffers(h(handle_))) return fsError("sync", path_, GetLastError());
  return {};
}

Error File::close() {
  if (handle_ == -1) return Error::make(fmt::format("close {}: file already closed", path_));
  const BOOL ok = CloseHandle(h(handle_));
  // Cleared whether or not the close worked, so the destructor does not close the handle a second
  // time.
  handle_ = -1;
  if (!ok) return fsError("close", path_, GetLastError());
  return {};
}

// Works on the path, not on the handle, so it does not depend on the file being open.
Error File::setMode(unsigned mode) { return setFileMode(path_, mode); }

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  auto tmp = File::createTemp(parentDir(path), atomicWriteTempPrefix(path) + "*");
  if (!tmp) return tmp.error();
  const std::string tmpPath = tmp->path();
  Error err = tmp->write(data);
  // Flushed before the move, so that the final name does not come to stand for data still in the
  // cache.
  if (!err) err = tmp->sync();
  // Must come before the move: the handles opened for writing here do not share delete access, and
  // Windows refuses to rename a file that is held that way.
  if (!err) err = tmp->close();
  if (!err) err = replaceFileAtomically(tmpPath, path);
  // Only now, as the attribute is set by path and `path` names the new file only after the move.
  if (!err) err = setFileMode(path, mode);
  if (err) DeleteFileW(widen(tmpPath).c_str());
  return err;
}

Error replaceFileAtomically(const std::string& src, const std::string& dst) {
  // A path holding a NUL cannot be passed whole: refused, never cut short.
  if (src.find('\0') != std::string::npos || dst.find('\0') != std::string::npos) {
    return Error::make(fmt::format("rename {} {}: {}", src, dst, systemMessage(ERROR_INVALID_PARAMETER)));
  }
  // Replaces the destination in one step and returns once the move is on disk.
  SetLastError(0);
  if (!MoveFileExW(widen(src).c_str(), widen(dst).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    // Code 0 would be worded as a success in the message, so a failure without a code of its own
    // gets this one.
    if (err == 0) err = ERROR_INVALID_PARAMETER;
    return Error::make(fmt::format("rename {} {}: {}", src, dst, systemMessage(err)));
  }
  return {};
}

namespace {

// Reads `f` to its end and closes it; more than `maxBytes` fails.
Result<std::string> readToEnd(HANDLE f, const std::string& path, uint64_t maxBytes) {
  std::string out;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) {
    out.append(buf, n);
    // The limit itself is allowed: with 100, a file of 100 bytes passes and one of 101 fails.
    if (out.size() > maxBytes) {
      CloseHandle(f);
      return Error::make(fmt::format("{}: larger than {} bytes", path, maxBytes));
    }
  }
  CloseHandle(f);
  return out;
}

HANDLE openForReading(const std::string& path) {
  // A file can be opened only if this share mode allows the access others already hold, so sharing
  // write access makes files readable that are still being written, such as a log open for
  // appending.
  return CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  HANDLE f = openForReading(path);
  if (f == INVALID_HANDLE_VALUE) return fsError("open", path, GetLastError());
  return readToEnd(f, path, UINT64_MAX);
}

Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes) {
  HANDLE f = openForReading(path);
  if (f == INVALID_HANDLE_VALUE) return fsError("open", path, GetLastError());
  // A pipe or a device would hold the read; a folder cannot be opened this way.
  if (GetFileType(f) != FILE_TYPE_DISK) {
    CloseHandle(f);
    return Error::make(fmt::format("{}: not a regular file", path));
  }
  return readToEnd(f, path, maxBytes);
}

Error setFileMode(const std::string& path, unsigned mode) {
  // Only the read-only attribute has a meaning here.
  const std::wstring w = widen(path);
  // Starts from the present attributes so that the others, such as hidden, are kept.
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fsError("chmod", path, GetLastError());
  // 0200 is the owner's write bit: 0644 and 0600 clear the read-only attribute, 0444 sets it. The
  // remaining bits have no effect.
  if (mode & 0200) {
    attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attrs |= FILE_ATTRIBUTE_READONLY;
  }
  if (!SetFileAttributesW(w.c_str(), attrs)) return fsError("chmod", path, GetLastError());
  return {};
}

}  // namespace orv::platform
