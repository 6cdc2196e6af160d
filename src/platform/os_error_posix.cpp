#include <cerrno>
#include <cstring>

#include "platform/os_error.hpp"

namespace orv::platform {

std::string osErrorText(OsError e) {
  switch (e) {
    case OsError::fileNotFound: return std::strerror(ENOENT);
    case OsError::accessDenied: return std::strerror(EACCES);
  }
  return {};
}

}  // namespace orv::platform
