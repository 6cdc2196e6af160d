/*
 * Takes the wording of failures from systemMessage, both for the named errors and for the reason
 * in a file system error built from a Windows error code.
 */
#include <windows.h>

#include "platform/fs_error.hpp"
#include "platform/os_error.hpp"
#include "platform/wide.hpp"

namespace orv::platform {

std::string osErrorText(OsError e) {
  switch (e) {
    case OsError::fileNotFound: return systemMessage(ERROR_FILE_NOT_FOUND);
    case OsError::accessDenied: return systemMessage(ERROR_ACCESS_DENIED);
  }
  return {};
}

Error fsError(std::string_view step, std::string_view path, SystemErrorCode code) {
  return fsError(step, path, std::string_view(systemMessage(code)));
}

}  // namespace orv::platform
