#include "launcher/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/filecopy.hpp"

namespace orv::launcher {
namespace fs = std::filesystem;
namespace {

// Names sort by their UTF-8 bytes on every platform.
std::string utf8Name(const fs::path& p) {
  const auto u = p.filename().u8string();
  return std::string(u.begin(), u.end());
}

std::string utf8Path(const fs::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

Error fsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return Error::make(fmt::format("{} {}: {}", op, utf8Path(p), ec.message()));
}

// Visits `srcPath` (already examined without following links as `status`)
// and everything below it, depth first.
Error copyEntry(const fs::path& srcPath, const fs::file_status& status, const fs::path& dstPath) {
  if (status.type() != fs::file_type::directory) {
    return platform::copyFile(utf8Path(srcPath), utf8Path(dstPath));
  }
  if (Error e = platform::makeDirs(utf8Path(dstPath), 0755)) return e;

  std::error_code ec;
  fs::directory_iterator it(srcPath, ec);
  if (ec) return fsError("open", srcPath, ec);
  std::vector<std::pair<std::string, fs::path>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entries.emplace_back(utf8Name(it->path()), it->path());
  }
  if (ec) return fsError("readdir", srcPath, ec);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [name, path] : entries) {
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) return fsError("lstat", path, ec);
    if (Error e = copyEntry(path, st, dstPath / path.filename())) return e;
  }
  return {};
}

}  // namespace

bool exists(const std::string& p) {
  if (p.empty()) return false;
  std::error_code ec;
  const auto st = fs::status(fromUtf8(p), ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::string joinPath(const std::string& base, const std::string& elem) {
  return utf8Path(fromUtf8(base) / fromUtf8(elem));
}

std::string dirName(const std::string& p) {
  const fs::path parent = fromUtf8(p).parent_path();
  return parent.empty() ? std::string(".") : utf8Path(parent);
}

std::string itoa(int64_t v) { return fmt::format("{}", v); }

std::string boolString(bool value) { return value ? "true" : "false"; }

Error copyFile(const std::string& src, const std::string& dst) { return platform::copyFile(src, dst); }

void copyIfMissing(const std::string& src, const std::string& dst) {
  if (exists(src) && !exists(dst)) (void)copyFile(src, dst);
}

Error copyTree(const std::string& src, const std::string& dst) {
  if (!exists(src)) return {};
  const fs::path root = fromUtf8(src);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(root, ec);
  if (ec) return fsError("lstat", root, ec);
  return copyEntry(root, st, fromUtf8(dst));
}

}  // namespace orv::launcher
