#include "launcher/profile.hpp"

#include <nlohmann/json.hpp>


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

Error prepareProfile(const std::string& templateProfile, const std::string& profile, const Logger& logger,
                     const extensionUpdater& updater) {
  if (!exists(profile)) {
    if (Error err = copyTree(templateProfile, profile)) return err;
  }
  if (Error err = makeFolder(joinPath(profile, "extensions"))) return err;
  (void)copyFile(joinPath(templateProfile, "user.js"), joinPath(profile, "user.js"));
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
