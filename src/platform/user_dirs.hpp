#pragma once
// Per-user folders.
#include <string>

namespace orv::platform {

// The base of per-user program data: %LOCALAPPDATA% on Windows; elsewhere
// $XDG_DATA_HOME, else $HOME/.local/share. Empty when the variables that
// define it are unset or empty (there is no fallback).
std::string userDataBase();

}  // namespace orv::platform
