// UTF-8 paths over std::filesystem: char8_t text is read as UTF-8 on every
// system, whatever the process's code page.
#include <fmt/format.h>

#include <system_error>

#include "platform/fs_error.hpp"
#include "platform/paths.hpp"

namespace orv::platform {
namespace fs = std::filesystem;

// The overload below ends here too, which gives messages one shape: "remove", "a/b" and
// "Permission denied" become "remove a/b: Permission denied".
Error fsError(std::string_view step, std::string_view path, std::string_view reason) {
  return Error::make(fmt::format("{} {}: {}", step, path, reason));
}

Error fsError(std::string_view step, std::string_view path, const std::error_code& ec) {
  return fsError(step, path, std::string_view(ec.message()));
}

fs::path pathFromUtf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string utf8Path(const fs::path& p) {
  const auto u = p.u8string();
  // char8_t text does not convert to std::string, so it is copied unit by unit; multi-byte
  // sequences keep their bytes.
  return std::string(u.begin(), u.end());
}

std::string joinPath(std::string_view base, std::string_view elem) {
  return utf8Path(pathFromUtf8(base) / pathFromUtf8(elem));
}

// A trailing separator counts as an empty last element: the parent of "a/b/" is "a/b", not "a".
std::string parentPath(std::string_view p) { return utf8Path(pathFromUtf8(p).parent_path()); }

std::string fileName(std::string_view p) { return utf8Path(pathFromUtf8(p).filename()); }

bool pathExists(std::string_view p) {
  if (p.empty()) return false;
  std::error_code ec;
  const auto st = fs::status(pathFromUtf8(p), ec);
  return !ec && fs::exists(st);
}

bool isDirectory(std::string_view p) {
  std::error_code ec;
  // ec needs no test, because a failed status() never has the directory type.
  return fs::is_directory(fs::status(pathFromUtf8(p), ec));
}

bool isSymlink(std::string_view p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(pathFromUtf8(p), ec));
}

bool pathMissing(std::string_view p) {
  std::error_code ec;
  // The type is tested rather than ec, since a missing name may set ec as well.
  return fs::symlink_status(pathFromUtf8(p), ec).type() == fs::file_type::not_found;
}

Result<std::string> canonicalPath(std::string_view p) {
  std::error_code ec;
  // canonical() needs the whole path to exist, so a missing element is an error here.
  const fs::path c = fs::canonical(pathFromUtf8(p), ec);
  if (ec) return fsError("stat", p, ec);
  return utf8Path(c);
}

Error removePath(std::string_view p) {
  std::error_code ec;
  fs::remove(pathFromUtf8(p), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fsError("remove", p, ec);
  return {};
}

Error removeTree(std::string_view p) {
  std::error_code ec;
  fs::remove_all(pathFromUtf8(p), ec);
  // remove_all() deletes a symbolic link itself, not the tree it points to. After a failure part
  // of the tree may already be gone.
  if (ec && ec != std::errc::no_such_file_or_directory) return fsError("remove", p, ec);
  return {};
}

Error renamePath(std::string_view from, std::string_view to) {
  std::error_code ec;
  // An existing file at `to` is replaced. The error below names `from` only.
  fs::rename(pathFromUtf8(from), pathFromUtf8(to), ec);
  if (ec) return fsError("rename", from, ec);
  return {};
}

Result<uint64_t> availableSpace(std::string_view dir) {
  std::error_code ec;
  const fs::space_info info = fs::space(pathFromUtf8(dir), ec);
  if (ec) return fsError("free space of", dir, ec);
  // `available` leaves out blocks reserved for privileged users, which `free` may include.
  return static_cast<uint64_t>(info.available);
}

}  // namespace orv::platform
