/*
 * Turns the ORV_* macros that the build supplies into the string views the rest of the program
 * reads.
 */
#include "common/build_config.hpp"

namespace orv {

const std::string_view controlledExtensionID = ORV_CONTROLLED_EXTENSION_ID;
const std::string_view extensionMetadataBaseURL = ORV_EXTENSION_METADATA_BASE_URL;
const std::string_view binManifestBaseURL = ORV_BIN_MANIFEST_BASE_URL;
const std::string_view updateKeysBuiltIn = ORV_UPDATE_PUBLIC_KEYS;

}  // namespace orv
