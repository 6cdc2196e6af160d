/*
 * Makes the user's browser profile ready to start from a template folder. A first run copies the
 * whole template under a staging name and renames it; later runs keep the profile and renew only
 * selected files, then see to the extension unless the development switches turn that off.
 * Preparation stops at the first error it checks. Since the launcher goes on after a failed
 * preparation, the proxy settings are compared separately before the browser starts.
 */
#include "launcher/profile.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>
#include <vector>

#include "common/json.hpp"
#include "launcher/files.hpp"
#include "platform/filecopy.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace orv::launcher {

const std::string bundledLangpackFile = "langpack-zh-CN@firefox.mozilla.org.xpi";

namespace {

Error makeFolder(const std::string& path) { return platform::makeDirs(path, 0755); }

}  // namespace

std::pair<devModeConfig, bool> readDevModeConfig(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return {devModeConfig{}, false};
  // The whole file must be the one object: trailing bytes make it unusable.
  json::Value v;
  try {
    v = json::Value::parse(*text);
  } catch (const json::Value::exception&) {
    return {devModeConfig{}, false};
  }
  devModeConfig c;
  // The chain stops at the first field that fails, with c perhaps half filled, so a fresh default
  // is returned instead of c.
  if (json::expectObject(v, "dev-mode.json") || json::readField(v, "enabled", c.Enabled) ||
      json::readField(v, "disable_bundled_extension_sync", c.DisableBundledExtensionSync) ||
      json::readField(v, "disable_extension_auto_update", c.DisableExtensionAutoUpdate) ||
      json::readField(v, "erp_base", c.ERPBase)) {
    return {devModeConfig{}, false};
  }
  // A valid file that is not enabled also reports false, so its other switches have no effect.
  return {c, c.Enabled};
}

devModeConfig loadDevModeConfig(const std::string& templateProfile, const std::string& profile) {
  // The profile's file comes first, but only an enabled one ends the search: with "enabled" false
  // in the profile and true in the template, the template's switches apply.
  for (const auto& dir : {profile, templateProfile}) {
    auto [c, ok] = readDevModeConfig(platform::joinPath(dir, "dev-mode.json"));
    if (ok) return c;
  }
  return {};
}

Error syncBundledLangpack(const std::string& templateProfile, const std::string& profile) {
  const std::string src = platform::joinPath(platform::joinPath(templateProfile, "extensions"), bundledLangpackFile);
  // A template without the language pack is not an error; whatever the profile holds stays.
  if (!platform::pathExists(src)) return {};
  return platform::copyFile(src, platform::joinPath(platform::joinPath(profile, "extensions"), bundledLangpackFile));
}

// A sibling of the profile folder, "data/profile.incomplete" for "data/profile", so the final
// rename stays within one parent folder.
std::string profileStagingPath(const std::string& profile) { return profile + ".incomplete"; }

namespace {

// The proxy settings are replaced in one step: a kill part way through a
// plain copy would leave a user.js that sends pages direct.
Error putUserJs(const std::string& templateProfile, const std::string& profile) {
  const std::string src = platform::joinPath(templateProfile, "user.js");
  // A missing template file passes here and leaves the profile's own in place;
  // checkProxySettingsInPlace is what then refuses the start.
  if (!platform::pathExists(src)) return {};
  auto content = platform::readFile(src);
  if (!content) return Error::wrap("read " + src, content.error());
  if (Error err = makeFolder(profile)) return err;
  const std::string dst = platform::joinPath(profile, "user.js");
  (void)platform::removeAtomicWriteLeftovers(dst);
  if (Error err = platform::writeFileAtomic(dst, *content, 0644)) return Error::wrap("write " + dst, err);
  return {};
}

// The template copied whole under the staging name, then renamed: a profile
// folder exists only complete.
Error copyTemplate(const std::string& templateProfile, const std::string& profile, const Logger& logger) {
  const std::string staging = profileStagingPath(profile);
  std::vector<std::string> skipped;
  Error err = platform::copyTree(templateProfile, staging, platform::TreeLinks::filesOnly, &skipped);
  // Reported even when the copy failed, since the list is filled along the way.
  for (const auto& path : skipped) {
    if (logger) logLine(logger, "profile copy: left out " + path + " (not a plain file or folder)");
  }
  // Written before the rename, so the profile already has its proxy settings when it appears under
  // its final name.
  if (!err) err = putUserJs(templateProfile, staging);
  if (!err) {
    err = platform::renamePath(staging, profile);
  }
  // The first error is the one returned; a staging folder that cannot be removed here is tried
  // again by the next prepareProfile.
  if (err) {
    (void)platform::removeTree(staging);
    return Error::wrap("copy the profile template", err);
  }
  return {};
}

}  // namespace

Error checkProxySettingsInPlace(const std::string& templateProfile, const std::string& profile) {
  auto want = platform::readFile(platform::joinPath(templateProfile, "user.js"));
  if (!want) return Error::make("the template profile has no readable user.js");
  auto have = platform::readFile(platform::joinPath(profile, "user.js"));
  if (!have) return Error::make("the profile has no readable user.js");
  // The contents must match exactly, so even an added blank line in the profile's copy keeps the
  // browser from starting.
  if (*have != *want) return Error::make("the profile's user.js differs from the template's");
  return {};
}

Error prepareProfile(const std::string& templateProfile, const std::string& profile, const Logger& logger,
                     const extensionUpdater& updater) {
  // What a killed first run left: never a profile, whatever it holds.
  if (Error err = platform::removeTree(profileStagingPath(profile))) return err;
  // An existing profile is not copied over, which keeps the user's data. With neither folder
  // present, the next step creates a bare profile.
  if (!platform::pathExists(profile) && platform::pathExists(templateProfile)) {
    if (Error err = copyTemplate(templateProfile, profile, logger)) return err;
  }
  if (Error err = makeFolder(platform::joinPath(profile, "extensions"))) return err;
  // Done on every run, so changes made to the profile's copy are undone and a newer template takes
  // effect.
  if (Error err = putUserJs(templateProfile, profile)) return err;
  copyIfMissing(platform::joinPath(templateProfile, "orv-bookmarks.html"), platform::joinPath(profile, "orv-bookmarks.html"));
  if (Error err = syncBundledLangpack(templateProfile, profile)) return err;

  // Read after the template copy, so a dev-mode.json that came with the template already counts as
  // the profile's own.
  const devModeConfig switches = loadDevModeConfig(templateProfile, profile);
  if (switches.Enabled && logger) {
    logLine(logger, fmt::format("dev mode enabled: bundled_sync_disabled={}, auto_update_disabled={}",
                                switches.DisableBundledExtensionSync, switches.DisableExtensionAutoUpdate));
  }
  if (!switches.DisableBundledExtensionSync) {
    if (Error err = ensureControlledExtensionPresent(templateProfile, profile)) return err;
  }
  if (!switches.DisableExtensionAutoUpdate) {
    // A failed update check ends the preparation with its error, and the startup cache is then
    // kept.
    if (Error err = updater.checkAndUpdate(profile)) return err;
  }
  // Only a profile that is ready loses its startup cache.
  (void)platform::removeTree(platform::joinPath(profile, "startupCache"));
  return {};
}

}  // namespace orv::launcher
