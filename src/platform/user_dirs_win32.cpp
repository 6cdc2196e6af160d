/*
 * Takes the per-user data folder from one environment variable, with nothing appended.
 */
#include "platform/env.hpp"
#include "platform/user_dirs.hpp"

namespace orv::platform {

std::string userDataBase() { return getEnv("LOCALAPPDATA"); }

}  // namespace orv::platform
