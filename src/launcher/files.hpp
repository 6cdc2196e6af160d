#pragma once
// The two file steps the launcher takes in its own way: the folder of a path
// for a download beside it, and the copy that never replaces what a user
// already has (the tunnel configuration seed, the bookmarks).
#include <string>

namespace orv::launcher {

// The folder part of `p` ("." when it has none).
std::string dirName(const std::string& p);

// Copies `src` to `dst` when `src` exists and `dst` does not; the result is
// dropped.
void copyIfMissing(const std::string& src, const std::string& dst);

}  // namespace orv::launcher
