#pragma once
// Finding the running processes of one program file (the browser's session
// is every process started from the bundle's own browser program).
#include <set>
#include <string>

#include "common/error.hpp"

namespace orv::platform {

// The form process image paths are compared in: on Windows the path cleaned
// and case-folded with the system's Unicode tables, elsewhere the file's resolved path (links followed).
Result<std::string> programMatchPath(const std::string& programPath);

// Whether the image of process `pid` is the program at `target` (a path
// from programMatchPath). An error when the process cannot be inspected.
Result<bool> processPathMatches(int pid, const std::string& target);

// The ids of the running processes of the program at `programPath`; with
// `firstOnly` the walk stops at the first one. Processes that cannot be
// inspected are left out.
Result<std::set<int>> programProcessIDs(const std::string& programPath, bool firstOnly);

}  // namespace orv::platform
