#pragma once
// File operations that need the OS beyond std::filesystem: durable writes,
// atomic replacement, permission modes, temporary files.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orv::platform {

// An open file for writing.
class File {
 public:
  // Creates or truncates `path` with permission `mode` (the mode is applied
  // to an existing file too).
  static Result<File> create(const std::string& path, unsigned mode = 0644);
  // Opens `path` for appending, creating it with `mode` when missing.
  static Result<File> openAppend(const std::string& path, unsigned mode = 0644);
  // A new file in `dir` whose name is `pattern` with its last "*" replaced by
  // a random string (appended when there is no "*"), created 0600.
  static Result<File> createTemp(const std::string& dir, std::string_view pattern);

  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();  // closes without reporting

  const std::string& path() const { return path_; }
  // Writes all of `data` (one write call where the OS allows).
  Error write(std::string_view data);
  // Flushes the file's data to the disk.
  Error sync();
  Error close();
  Error setMode(unsigned mode);

 private:
  // Creates `name` in `dir` only when no such file exists (0600); the error
  // is caused by errFileExists() when one does.
  static Result<File> createNew(const std::string& dir, const std::string& name);

  File(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = -1;
  std::string path_;
};

// The cause of an error that refuses to create a file because it exists.
const Error& errFileExists();

// Writes `data` to `path` (created or truncated) with permission `mode`.
Error writeFile(const std::string& path, std::string_view data, unsigned mode);

// Replaces `path` with `data` so that a crash leaves either the old or the
// new content: temporary file in the same folder, flush, rename, folder
// flush. The temporary file is removed on every failure.
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Removes the regular files of `dir` (links and folders never) whose name
// `match` accepts; how many went. A missing folder is none; the first
// failure to remove ends it.
Result<int> removeFilesWhere(const std::string& dir, const std::function<bool(std::string_view name)>& match);

// The name start of the temporary files writeFileAtomic makes for `path`:
// "." + its file name + ".tmp-", in the same folder.
std::string atomicWriteTempPrefix(std::string_view path);

// Removes the temporary files that writes of `path` left behind when the
// process was ended in the middle of one; how many it removed. Only for a
// file no other process writes at the same time.
Result<int> removeAtomicWriteLeftovers(const std::string& path);

// Moves `src` over `dst` durably (the file is flushed, the rename replaces an
// existing `dst`, and the folder entry is flushed).
Error replaceFileAtomically(const std::string& src, const std::string& dst);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// The content of `path` when it is a regular file (read through links) of at
// most `maxBytes`: a pipe, a device or a folder is refused without waiting
// on it, and a larger file without reading it all ("larger than N bytes").
Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes);

// Sets permission bits (POSIX); on Windows only the read-only attribute.
Error setFileMode(const std::string& path, unsigned mode);

}  // namespace orv::platform
