#pragma once
// An environment as one archive: a ZIP of the account's record and its
// profile folder (without the caches the browser rebuilds and its lock
// files), with a manifest of every file's SHA-256, and the reading of such
// an archive back, refusing whatever could land outside the new profile
// folder or could not be held there.
//
// The archive holds the login cookies of the account's platforms: it is
// built in memory and handed to its caller only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/social/store.hpp"
#include "common/error.hpp"
#include "platform/filecopy.hpp"

namespace orv::agent::social {

inline constexpr const char* kArchiveManifestName = "manifest.json";
inline constexpr const char* kArchiveAccountName = "account.json";
inline constexpr const char* kArchiveProfileFolder = "profile/";
inline constexpr int64_t kArchiveVersion = 1;

// What an archive may hold: entries, their unpacked size together (as the
// archive states it, and as read), and the size of its two records.
inline constexpr size_t kMaxArchiveEntries = 20000;
inline constexpr uint64_t kMaxArchiveUnpackedSize = 256ull * 1024 * 1024;
inline constexpr uint64_t kMaxArchiveRecordSize = 8ull * 1024 * 1024;
// The largest archive an import takes (the request body).
inline constexpr size_t kMaxArchiveBody = 64 * 1024 * 1024;

// Whether a profile entry (its path relative to the profile folder) is left
// out of an archive: the caches the browser rebuilds, its lock files, and
// anything that is not a plain file or folder.
bool leftOutOfArchive(std::string_view path, platform::TreeEntry::Kind kind);

// The ZIP of `acc` (its record without the ports) and of the profile folder
// `profileDir` (none when the folder does not exist: a never opened account).
Result<std::string> packProfileArchive(const SocialAccount& acc, const std::string& profileDir);

// An archive as read: the account's editable fields, and the profile's
// folders and files, paths relative to the profile folder joined by "/",
// parents before their content.
struct ProfileArchive {
  SocialAccountInput account;
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, std::string>> files;  // path, content
};

// Reads an archive made by packProfileArchive. Refused whole: an archive
// that is not a ZIP or is cut short, more entries or a larger unpacked size
// than the bounds, a name with "..", "\", a leading "/", a drive letter or a
// name Windows cannot hold, a link or special file, a name twice, a file the
// manifest does not list or lists with another digest or size, a listed file
// that is missing, an account record that is no valid create request.
Result<ProfileArchive> readProfileArchive(std::string_view zip);

}  // namespace orv::agent::social
