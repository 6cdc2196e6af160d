#include "launcher/files.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "platform/filecopy.hpp"

namespace orv::launcher {
namespace fs = std::filesystem;
using platform::pathFromUtf8;
using platform::utf8Path;

bool exists(const std::string& p) {
  if (p.empty()) return false;
  std::error_code ec;
  const auto st = fs::status(pathFromUtf8(p), ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::string joinPath(const std::string& base, const std::string& elem) {
  return utf8Path(pathFromUtf8(base) / pathFromUtf8(elem));
}

std::string dirName(const std::string& p) {
  const fs::path parent = pathFromUtf8(p).parent_path();
  return parent.empty() ? std::string(".") : utf8Path(parent);
}

std::string itoa(int64_t v) { return fmt::format("{}", v); }

std::string boolString(bool value) { return value ? "true" : "false"; }

Error copyFile(const std::string& src, const std::string& dst) { return platform::copyFile(src, dst); }

void copyIfMissing(const std::string& src, const std::string& dst) {
  if (exists(src) && !exists(dst)) (void)copyFile(src, dst);
}

Error copyTree(const std::string& src, const std::string& dst, std::vector<std::string>* skipped) {
  if (!exists(src)) return {};
  return platform::copyTree(src, dst, platform::TreeLinks::filesOnly, skipped);
}

Error removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(pathFromUtf8(path), ec);
  if (ec) return Error::make(fmt::format("remove {}: {}", path, ec.message()));
  return {};
}

}  // namespace orv::launcher
