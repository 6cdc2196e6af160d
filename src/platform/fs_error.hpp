#pragma once
// The error of a file-system step on one path, shared by the backends (not
// part of the platform's interface): "<step> <path>: <reason>", the path
// always as the UTF-8 text of the platform's conversion, so a folder named
// in Chinese reads the same in every message of every backend.
#include <string_view>
#include <system_error>

#include "common/error.hpp"

namespace orv::platform {

#ifdef _WIN32
using SystemErrorCode = unsigned long;  // GetLastError()
#else
using SystemErrorCode = int;  // errno
#endif

Error fsError(std::string_view step, std::string_view path, std::string_view reason);
Error fsError(std::string_view step, std::string_view path, const std::error_code& ec);
// With the system's own wording of its error number (os_error_<backend>.cpp).
Error fsError(std::string_view step, std::string_view path, SystemErrorCode code);

}  // namespace orv::platform
