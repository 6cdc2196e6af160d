/*
 * Resolves the per-user data folder from the environment; an empty XDG_DATA_HOME falls through to
 * HOME.
 */
#include "platform/env.hpp"
#include "platform/user_dirs.hpp"

namespace orv::platform {

std::string userDataBase() {
  if (std::string xdg = getEnv("XDG_DATA_HOME"); !xdg.empty()) return xdg;
  if (std::string home = getEnv("HOME"); !home.empty()) return home + "/.local/share";
  return {};
}

}  // namespace orv::platform
