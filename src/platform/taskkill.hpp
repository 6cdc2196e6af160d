#pragma once
// Reading the result of the Windows taskkill tool, which the Win32 backend
// of killByImageName runs as taskkill /F /T /IM image.
#include <string_view>

#include "common/error.hpp"

namespace orv::platform {

// None when the run succeeded or found nothing to end (its output, in either
// language, says no such process exists, or exit status 128 with a message
// naming the image); otherwise "<err>: <output trimmed>".
Error normalizeTaskkillError(const Error& err, std::string_view output, std::string_view imageName);

}  // namespace orv::platform
