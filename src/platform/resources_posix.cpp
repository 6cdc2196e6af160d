/*
 * Works directly on the process's RLIMIT_NOFILE soft and hard pair and caches nothing, so a query
 * reflects any earlier change.
 */
#include "platform/resources.hpp"

#include <sys/resource.h>

namespace orv::platform {

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= lim.rlim_max) return;
  // Only the soft value moves; going up to the hard limit needs no privilege.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

bool lowerOpenFileLimit(uint64_t n) {
  rlimit lim{};
  lim.rlim_cur = static_cast<rlim_t>(n);
  lim.rlim_max = static_cast<rlim_t>(n);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

uint64_t openFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace orv::platform
