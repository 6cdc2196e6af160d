/*
 * Takes the wording of failures from strerror, both for the named errors and for the reason in a
 * file system error built from an errno value.
 */
#include <cerrno>
#include <cstring>

#include "platform/fs_error.hpp"
#include "platform/os_error.hpp"

namespace orv::platform {

std::string osErrorText(OsError e) {
  switch (e) {
    case OsError::fileNotFound: return std::strerror(ENOENT);
    case OsError::accessDenied: return std::strerror(EACCES);
  }
  return {};
}

Error fsError(std::string_view step, std::string_view path, SystemErrorCode code) {
  return fsError(step, path, std::string_view(std::strerror(code)));
}

}  // namespace orv::platform
