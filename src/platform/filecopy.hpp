#pragma once
// Folder creation and whole-file copies through the kernel's own copy
// facilities, so that copying a profile runs near the file system's speed.
#include <string>

#include "common/error.hpp"

namespace orv::platform {

// Creates `path` and any missing parents with permission `mode`; a folder
// that already exists is success.
Error makeDirs(const std::string& path, unsigned mode = 0755);

// Copies the content of `src` (read through links) into `dst`: opens `src`
// (a failure returns before anything is created), creates the folder of
// `dst` (a failure there shows up in the next step), creates or truncates
// `dst` (new files 0666 before the umask), copies every byte and closes
// `dst`. Only the content is carried over; a failed copy leaves `dst`
// truncated or partly written.
Error copyFile(const std::string& src, const std::string& dst);

}  // namespace orv::platform
