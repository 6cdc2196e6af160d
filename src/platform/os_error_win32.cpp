#include <windows.h>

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

}  // namespace orv::platform
