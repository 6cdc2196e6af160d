#pragma once
// Finding a program by its bare name, as a start with
// ProcessSpec::searchPath does.
#include <string>

namespace orv::platform {

// The program file a bare name stands for on the executable search path:
// each folder of PATH in order (on Windows the name as given when it has an
// extension, else with each extension of PATHEXT); empty when none holds it.
// The working folder is searched only when PATH names it (on POSIX an empty
// entry does). What ProcessSpec::searchPath starts.
std::string findOnSearchPath(const std::string& name);

}  // namespace orv::platform
