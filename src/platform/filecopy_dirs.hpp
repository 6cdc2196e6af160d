#pragma once
// The one-folder step under makeDirs, one per backend (not part of the
// platform's interface); the walk up to the first existing parent is shared.
#include <string>

#include "common/error.hpp"

namespace orv::platform {

enum class DirMade {
  made,           // created now
  exists,         // already a folder
  parentMissing,  // the folder it goes in does not exist (yet)
  failed,         // anything else, or a file of that name
};

// Creates the one folder `path`; `failure` is set to the system's error for
// every outcome but made and exists.
DirMade makeOneDir(const std::string& path, unsigned mode, Error& failure);

// The folder `path` is in, in the system's spelling ("/" and "." at the ends
// on POSIX, a drive's root on Windows).
std::string parentFolder(const std::string& path);

}  // namespace orv::platform
