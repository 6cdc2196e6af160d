#pragma once
// Unicode case mapping from the system's own character tables.
#include <string>
#include <string_view>

namespace orv::platform {

// `s` (UTF-8) with every character mapped to its lower-case form; bytes
// that are not valid UTF-8 stay as they are.
std::string toLowerUnicode(std::string_view s);

}  // namespace orv::platform
