#include "launcher/files.hpp"

#include <fmt/format.h>

#include "platform/filecopy.hpp"
#include "platform/paths.hpp"

namespace orv::launcher {

bool exists(const std::string& p) { return platform::pathExists(p); }

std::string joinPath(const std::string& base, const std::string& elem) { return platform::joinPath(base, elem); }

std::string dirName(const std::string& p) {
  std::string parent = platform::parentPath(p);
  return parent.empty() ? std::string(".") : parent;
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

Error removeTree(const std::string& path) { return platform::removeTree(path); }

}  // namespace orv::launcher
