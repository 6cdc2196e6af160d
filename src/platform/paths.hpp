#pragma once
// Paths are UTF-8 text everywhere outside the platform layer. The system's
// path form (std::filesystem::path) is made from that text, and turned back
// into it, only here: a std::filesystem::path built from a std::string reads
// the text in the ANSI code page on Windows, so a folder named in Chinese
// (or any letter outside that code page) would silently become another
// folder. scripts/check-paths.sh keeps std::filesystem out of the rest of
// the source tree.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orv::platform {

// The two ways between UTF-8 text and the system's path form.
std::filesystem::path pathFromUtf8(std::string_view s);
std::string utf8Path(const std::filesystem::path& p);

// `base` and `elem` joined with the platform's separator (an absolute
// `elem` replaces `base`, as std::filesystem's operator/ does).
std::string joinPath(std::string_view base, std::string_view elem);
// The folder part of `p`; empty when it has none.
std::string parentPath(std::string_view p);
// The last element of `p`; empty when `p` ends with a separator.
std::string fileName(std::string_view p);

// Whether something exists at `p`, following links; false on any error.
bool pathExists(std::string_view p);
// Whether `p` is a folder, following links; false on any error.
bool isDirectory(std::string_view p);
// Whether `p` itself is a link.
bool isSymlink(std::string_view p);
// Whether nothing at all is named `p`, not even a broken link; false when
// that cannot be told (permissions, a file in place of a folder).
bool pathMissing(std::string_view p);
// The absolute path of `p` with every link resolved.
Result<std::string> canonicalPath(std::string_view p);

// Removes the file or empty folder `p`; a missing `p` is success.
Error removePath(std::string_view p);
// Removes `p` and everything under it; a missing `p` is success.
Error removeTree(std::string_view p);
// Renames the file or folder `from` to `to` (same file system).
Error renamePath(std::string_view from, std::string_view to);
// The bytes this user may still write on the file system that holds `dir`.
Result<uint64_t> availableSpace(std::string_view dir);

}  // namespace orv::platform
