#pragma once
// Keeps the controlled account extension present and current in a profile:
// from the template profile's copy, and from the release-metadata service
// (ask the user, download, verify digest and version, swap in atomically).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/build_config.hpp"
#include "common/error.hpp"
#include "launcher/log.hpp"
#include "launcher/update/download.hpp"
#include "launcher/update/trust.hpp"

namespace orv::launcher {

// No extension package is ever larger than this: a download past it stops.
inline constexpr uint64_t kMaxExtensionPackageSize = 64ull * 1024 * 1024;

// Recognisable through any wrapping with Error::is (errSHA256Mismatch, shared
// by both updaters, is in download.hpp).
extern const Error errExtensionVersionMismatch;  // "downloaded extension version mismatch"

// The latest release as announced by the metadata service: after a
// successful fetch all three are non-empty and trimmed, the digest lower case.
struct extensionReleaseMetadata {
  std::string Version;
  std::string URL;
  std::string SHA256;
  // What the signature's trusted comment stated; absent for unsigned
  // metadata (no key trusted).
  std::optional<SignedStamp> Signed;
  // Required of signed metadata (trust.hpp, SignedClaims), in "data" or at
  // the top, as the other values.
  SignedClaims Claims;
};

// The question to the user; true only for Yes.
bool promptForExtensionUpdate(const std::string& currentVersion, const std::string& latestVersion);
// The notice that the browser must be restarted for the new version.
void notifyExtensionUpdateSuccess(const std::string& updatedVersion);

// In the profile folder: the trusted comment's time stamp of the signed
// metadata whose package was last installed. Not in "extensions", where the
// browser reads every file as an add-on.
inline constexpr std::string_view kExtensionSignedRecordFile = ".orv-extension-signed-at";

struct extensionUpdater {
  struct Ops {
    // Asks whether to update (current, latest); absent: promptForExtensionUpdate.
    std::function<bool(const std::string& currentVersion, const std::string& latestVersion)> prompt =
        promptForExtensionUpdate;
    // Tells the user about a finished update; absent: nothing is shown.
    std::function<void(const std::string& updatedVersion)> notify = notifyExtensionUpdateSuccess;
    // The time signed metadata's expiry is compared with.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  };
  Ops ops;
  std::optional<HttpClient> client;  // absent: a fresh client with the 15-second limit
  std::string latestURL;
  Logger logger;  // absent: nothing is logged
  // The keys the metadata must be signed by; none: unsigned metadata applies.
  UpdateTrust trust;

  // Offers and applies a newer release for {profile}/extensions/<id>.xpi.
  // Success also when nothing was done (no package, not newer, declined).
  Error checkAndUpdate(const std::string& profile) const;
  Result<extensionReleaseMetadata> fetchLatestRelease() const;
  Error downloadAndReplace(const std::string& xpiPath, const extensionReleaseMetadata& release) const;
};

// The metadata address: ORV_ACCOUNT_EXTENSION_LATEST_URL (trimmed) when set,
// else the vendor's service.
std::string extensionLatestURL();

// An updater with the address of the environment, a fresh client and the
// system's dialogs; it never stops early (the launcher object adds that,
// Launcher::extensionUpdaterFor).
extensionUpdater newExtensionUpdater(Logger logger);

// Copies the template's package into the profile when the profile has none
// or the template's is strictly newer.
Error ensureControlledExtensionPresent(const std::string& templateProfile, const std::string& profile);

// Whether the release is strictly newer than the installed version.
bool needsExtensionUpdate(const std::string& currentVersion, const extensionReleaseMetadata& release);

std::string extensionUpdatePromptMessage(const std::string& currentVersion, const std::string& latestVersion);
std::string extensionUpdateSuccessMessage(const std::string& updatedVersion);
// The caption of both update dialogs.
extern const std::string extensionUpdateCaption;

// Moves `src` over `dst` in one step, flushed to disk before it returns.
Error replaceFileAtomically(const std::string& src, const std::string& dst);

}  // namespace orv::launcher
