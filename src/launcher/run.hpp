#pragma once
// The launcher's one run: data folder and log, profile, tunnel
// configuration seed, bundle update, agent, browser, session watch and
// focus, and the agent's stop when the session has ended.
#include <string>

namespace orv::launcher {

// The per-user data folder ({user data base}/Orvane); empty when the
// variables that define the base are unset or empty.
std::string windowsDataDir();

// The browser program's image name ("firefox" with the platform's suffix).
std::string firefoxImageName();

// The whole run for the program folder `root`. Every way out from the
// agent's start on stops the agent exactly once, then closes the log.
void runWindows(const std::string& root);

}  // namespace orv::launcher
