#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/search_path.hpp"

namespace orv::platform {

std::string findOnSearchPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  // posix_spawnp's own choice when PATH is unset or empty.
  const std::string path = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    const size_t len = (end == std::string::npos ? path.size() : end) - start;
    // An empty entry means the current folder.
    const std::string candidate = (len == 0 ? std::string(".") : path.substr(start, len)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

}  // namespace orv::platform
