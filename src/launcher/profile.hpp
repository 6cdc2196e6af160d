#pragma once
// The mutable browser profile in the data folder, brought up to date from
// the program folder's read-only template before every browser start.
#include <string>
#include <utility>

#include "common/error.hpp"
#include "launcher/log.hpp"
#include "launcher/update/extension_updater.hpp"

namespace orv::launcher {

// The package file of the zh-CN language pack: its published add-on ID
// followed by ".xpi".
extern const std::string bundledLangpackFile;

// The development switches file "dev-mode.json".
struct devModeConfig {
  bool Enabled = false;                      // "enabled"
  bool DisableBundledExtensionSync = false;  // "disable_bundled_extension_sync"
  bool DisableExtensionAutoUpdate = false;   // "disable_extension_auto_update"
  std::string ERPBase;                       // "erp_base": checked for type only
};

// Brings `profile` up to date from `templateProfile`: first-run copy,
// extensions folder, user.js, bookmarks, language pack, the controlled
// extension (present, then updated online unless switched off), and the
// startup cache cleared. The first error that ends preparation, else success.
// The first-run copy is made in profileStagingPath(profile) and renamed to
// `profile` only once whole, user.js included; a staging folder left by a
// killed run is removed first. Entries of the template that are no plain
// file or folder are left out and logged.
Error prepareProfile(const std::string& templateProfile, const std::string& profile, const Logger& logger,
                     const extensionUpdater& updater);

// Where the first-run copy of `profile` is made: beside it, same folder.
std::string profileStagingPath(const std::string& profile);

// Whether the browser may be started on `profile`: its user.js, which holds
// the proxy settings, must be the template's, byte for byte. The reason
// when it may not.
Error checkProxySettingsInPlace(const std::string& templateProfile, const std::string& profile);

// The switches in force: the profile's file, else the template's, else all off.
devModeConfig loadDevModeConfig(const std::string& templateProfile, const std::string& profile);

// One candidate file: ok only when it exists, is one JSON object of the
// right shape with nothing after it, and has "enabled" true.
std::pair<devModeConfig, bool> readDevModeConfig(const std::string& path);

// Copies the template's language pack into the profile when the template has one.
Error syncBundledLangpack(const std::string& templateProfile, const std::string& profile);

}  // namespace orv::launcher
