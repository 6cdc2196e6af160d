#pragma once
// The system's own wording of common failures, as the errors of this layer
// carry it ("open x: <text>"), for code that must recognise or show them
// without spelling out one system's text.
#include <string>

namespace orv::platform {

enum class OsError {
  fileNotFound,  // POSIX ENOENT, Windows ERROR_FILE_NOT_FOUND
  accessDenied,  // POSIX EACCES, Windows ERROR_ACCESS_DENIED
};

// "No such file or directory"; on Windows "The system cannot find the file
// specified" (in the system's language, without the closing period).
std::string osErrorText(OsError e);

}  // namespace orv::platform
