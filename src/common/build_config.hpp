#pragma once
// Settings fixed when the programs are built (the ORV_* cache variables of
// the top-level CMakeLists.txt), each declared here once. Constant-initialised,
// so they may be used during start-up.
#include <string_view>

namespace orv {

// Add-on ID of the controlled account extension: the launcher keeps it up to
// date and the agent leaves it out of account profiles. Its package file is
// this ID followed by ".xpi".
extern const std::string_view controlledExtensionID;

// Scheme and host of the extension's release-metadata service.
extern const std::string_view extensionMetadataBaseURL;

// Scheme and host of the bundle update server.
extern const std::string_view binManifestBaseURL;

// The minisign public keys a release trusts for its update documents, as key
// lines separated by blanks; empty unless the release build brings its key
// (ORV_UPDATE_PUBLIC_KEYS). Keys in the program folder's update-keys.pub are
// trusted as well.
extern const std::string_view updateKeysBuiltIn;

}  // namespace orv
