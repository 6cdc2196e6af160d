// File operations built on each backend's File: temporary names and whole
// writes.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/crypto.hpp"
#include "platform/filecopy.hpp"
#include "platform/fs.hpp"
#include "platform/fs_error.hpp"

namespace orv::platform {
namespace {

// Twelve random hexadecimal digits; should the random source fail, a value
// that still differs between calls (the exclusive create catches the rest).
std::string randomSuffix() {
  unsigned char b[6];
  if (randomBytes(b, sizeof b)) {
    static std::atomic<unsigned> counter{0};
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The counter sits in the top 16 bits, so two calls that read the same clock value still
    // differ: counts 0 and 1 give results that differ in bit 48. The pattern repeats after 65536
    // calls.
    return fmt::format("{:x}", now ^ (static_cast<unsigned long long>(counter.fetch_add(1)) << 48));
  }
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

const Error& errFileExists() {
  // One object serves both as the cause set by createNew and as the value createTemp tests for.
  static const Error e = Error::make("file already exists");
  return e;
}

Result<File> File::createTemp(const std::string& dir, std::string_view pattern) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(pattern);
    const std::string rnd = randomSuffix();
    // The last star is the one replaced: "a*b*" with the suffix 12ab becomes "a*b12ab".
    if (const auto star = name.rfind('*'); star != std::string::npos) {
      name.replace(star, 1, rnd);
    } else {
      name += rnd;
    }
    auto f = createNew(dir, name);
    // Only a name clash is worth another random name; success and other failures, such as a
    // missing folder, go back at once.
    if (f || !f.error().is(errFileExists())) return f;
  }
  return Error::make(fmt::format("createtemp {}: too many attempts", dir));
}

std::string atomicWriteTempPrefix(std::string_view path) {
  // Both separators count on every platform, and without one the whole text is the name:
  // "dir/a.txt" and "a.txt" both give ".a.txt.tmp-".
  const auto slash = path.find_last_of("/\\");
  std::string prefix = ".";
  prefix += path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  prefix += ".tmp-";
  return prefix;
}

Result<int> removeFilesWhere(const std::string& dirPath, const std::function<bool(std::string_view name)>& match) {
  namespace fs = std::filesystem;
  const fs::path dir = pathFromUtf8(dirPath);
  int removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!match(utf8Path(it->path().filename()))) continue;
    std::error_code typeErr;
    // A failed check yields a type other than regular, so an entry that cannot be examined is
    // passed over.
    if (it->symlink_status(typeErr).type() != fs::file_type::regular) continue;
    std::error_code rmErr;
    // remove returns false without an error when the file has vanished in the meantime; that is
    // neither counted nor a failure.
    if (fs::remove(it->path(), rmErr)) {
      ++removed;
    } else if (rmErr) {
      return fsError("remove", utf8Path(it->path()), rmErr);
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fsError("open", utf8Path(dir), ec);
  }
  return removed;
}

Result<int> removeAtomicWriteLeftovers(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file = pathFromUtf8(path);
  const std::string dir = file.has_parent_path() ? utf8Path(file.parent_path()) : std::string(".");
  const std::string prefix = atomicWriteTempPrefix(path);
  return removeFilesWhere(dir, [&](std::string_view name) {
    // createTemp puts a suffix after the prefix, so a file named exactly like the prefix is not
    // one of its files and stays.
    return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
  });
}

Error writeFile(const std::string& path, std::string_view data, unsigned mode) {
  auto f = File::create(path, mode);
  if (!f) return f.error();
  // On a failed write the File's destructor closes the handle; otherwise close is called openly so
  // that its error reaches the caller.
  if (Error e = f->write(data)) return e;
  return f->close();
}

}  // namespace orv::platform
