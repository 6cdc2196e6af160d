#pragma once
// The dotted-version comparison both updaters decide "newer" with, and the
// version stored inside an extension package.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orv::launcher {

// -1 when `left` is older than `right`, 0 when they count as equal, +1 when
// it is newer. Parts are split at "."; a missing trailing part counts as "0".
int compareVersionStrings(std::string_view left, std::string_view right);

// One part each: numerically when both are signed 64-bit decimal integers,
// else as lower-cased text compared byte by byte.
int compareVersionPart(std::string_view left, std::string_view right);

// What an extension package may unpack to: its manifest, and all members
// together as the archive states their sizes.
inline constexpr uint64_t kMaxXPIManifestSize = 1024 * 1024;
inline constexpr uint64_t kMaxXPIUnpackedSize = 256ull * 1024 * 1024;

// The trimmed, non-empty "version" of the package's root "manifest.json".
// A package past either bound above is refused ("manifest.json larger than
// 1048576 bytes", "xpi unpacks to more than 268435456 bytes").
// Errors of the archive and entry readers and of the JSON decoding come back
// unchanged; a package without the entry gives "manifest.json not found in
// xpi", one without a usable version "manifest version missing".
Result<std::string> readXPIVersion(const std::string& xpiPath);

}  // namespace orv::launcher
