#pragma once
// The environment's browser profile: copied from the template once, its
// user.js rewritten at every open so all traffic goes through the
// environment's SOCKS5 port; and the finders of the template and the browser.
#include <functional>
#include <string>

#include "agent/social/store.hpp"
#include "common/build_config.hpp"
#include "common/error.hpp"

namespace orv::agent::social {

using orv::controlledExtensionID;  // common/build_config.hpp

// Finders of the profile template and the browser program, bound to the
// folder of the agent's own program file.
std::function<Result<std::string>()> defaultTemplateFinder(const std::string& binDir);
std::function<Result<std::string>()> defaultFirefoxFinder(const std::string& binDir);
// Copies the template folder `src` (a link to a folder is followed) into
// `dst`. Links to files inside are copied as the files; links to folders,
// broken links and special files are left out rather than followed.
Error copyDirTree(const std::string& src, const std::string& dst);
std::string socialUserJSOverrides(const SocialAccount& acc, int socksPort);

// Makes `profileDir` ready for an open of `acc` with the template `tpl`.
Error prepareAccountProfile(const SocialAccount& acc, const std::string& profileDir, const std::string& tpl, int socksPort);

}  // namespace orv::agent::social
