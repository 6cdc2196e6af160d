/*
 * A path without a folder part yields ".", and a file already at the target is left alone, so
 * repeated calls are harmless.
 */
#include "launcher/files.hpp"

#include "platform/filecopy.hpp"
#include "platform/paths.hpp"

namespace orv::launcher {

std::string dirName(const std::string& p) {
  std::string parent = platform::parentPath(p);
  return parent.empty() ? std::string(".") : parent;
}

void copyIfMissing(const std::string& src, const std::string& dst) {
  if (platform::pathExists(src) && !platform::pathExists(dst)) (void)platform::copyFile(src, dst);
}

}  // namespace orv::launcher
