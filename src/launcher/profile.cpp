#include "launcher/profile.hpp"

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
  if (json::expectObject(v, "dev-mode.json") || json::readField(v, "enabled", c.Enabled) ||
      json::readField(v, "disable_bundled_extension_sync", c.DisableBundledExtensionSync) ||
      json::readField(v, "disable_extension_auto_update", c.DisableExtensionAutoUpdate) ||
      json::readField(v, "erp_base", c.ERPBase)) {
    return {devModeConfig{}, false};
  }
  return {c, c.Enabled};
}

devModeConfig loadDevModeConfig(const std::string& templateProfile, const std::string& profile) {
  for (const auto& dir : {profile, templateProfile}) {
    auto [c, ok] = readDevModeConfig(joinPath(dir, "dev-mode.json"));
    if (ok) return c;
  }
  return {};
}

Error syncBundledLangpack(const std::string& templateProfile, const std::string& profile) {
  const std::string src = joinPath(joinPath(templateProfile, "extensions"), bundledLangpackFile);
  if (!exists(src)) return {};
  return copyFile(src, joinPath(joinPath(profile, "extensions"), bundledLangpackFile));
}

std::string profileStagingPath(const std::string& profile) { return profile + ".incomplete"; }

namespace {

// The proxy settings are replaced in one step: a kill part way through a
// plain copy would leave a user.js that sends pages direct.
Error putUserJs(const std::string& templateProfile, const std::string& profile) {
  const std::string src = joinPath(templateProfile, "user.js");
  if (!exists(src)) return {};
  auto content = platform::readFile(src);
  if (!content) return Error::wrap("read " + src, content.error());
  if (Error err = makeFolder(profile)) return err;
  const std::string dst = joinPath(profile, "user.js");
  (void)platform::removeAtomicWriteLeftovers(dst);
  if (Error err = platform::writeFileAtomic(dst, *content, 0644)) return Error::wrap("write " + dst, err);
  return {};
}

// The template copied whole under the staging name, then renamed: a profile
// folder exists only complete.
Error copyTemplate(const std::string& templateProfile, const std::string& profile, const Logger& logger) {
  const std::string staging = profileStagingPath(profile);
  std::vector<std::string> skipped;
  Error err = copyTree(templateProfile, staging, &skipped);
  for (const auto& path : skipped) {
    if (logger) logLine(logger, "profile copy: left out " + path + " (not a plain file or folder)");
  }
  if (!err) err = putUserJs(templateProfile, staging);
  if (!err) {
    err = platform::renamePath(staging, profile);
  }
  if (err) {
    (void)removeTree(staging);
    return Error::wrap("copy the profile template", err);
  }
  return {};
}

}  // namespace

Error checkProxySettingsInPlace(const std::string& templateProfile, const std::string& profile) {
  auto want = platform::readFile(joinPath(templateProfile, "user.js"));
  if (!want) return Error::make("the template profile has no readable user.js");
  auto have = platform::readFile(joinPath(profile, "user.js"));
  if (!have) return Error::make("the profile has no readable user.js");
  if (*have != *want) return Error::make("the profile's user.js differs from the template's");
  return {};
}

Error prepareProfile(const std::string& templateProfile, const std::string& profile, const Logger& logger,
                     const extensionUpdater& updater) {
  // What a killed first run left: never a profile, whatever it holds.
  if (Error err = removeTree(profileStagingPath(profile))) return err;
  if (!exists(profile) && exists(templateProfile)) {
    if (Error err = copyTemplate(templateProfile, profile, logger)) return err;
  }
  if (Error err = makeFolder(joinPath(profile, "extensions"))) return err;
  if (Error err = putUserJs(templateProfile, profile)) return err;
  copyIfMissing(joinPath(templateProfile, "orv-bookmarks.html"), joinPath(profile, "orv-bookmarks.html"));
  if (Error err = syncBundledLangpack(templateProfile, profile)) return err;

  const devModeConfig switches = loadDevModeConfig(templateProfile, profile);
  if (switches.Enabled && logger) {
    logLine(logger, "dev mode enabled: bundled_sync_disabled=" + boolString(switches.DisableBundledExtensionSync) +
                        ", auto_update_disabled=" + boolString(switches.DisableExtensionAutoUpdate));
  }
  if (!switches.DisableBundledExtensionSync) {
    if (Error err = ensureControlledExtensionPresent(templateProfile, profile)) return err;
  }
  if (!switches.DisableExtensionAutoUpdate) {
    if (Error err = updater.checkAndUpdate(profile)) return err;
  }
  // Only a profile that is ready loses its startup cache.
  (void)platform::removeTree(joinPath(profile, "startupCache"));
  return {};
}

}  // namespace orv::launcher
