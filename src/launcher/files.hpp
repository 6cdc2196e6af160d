#pragma once
// Small value helpers and the file-copy helpers of the launcher: profile
// preparation and the extension updater copy files only through these.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace orv::launcher {

// True when the status of `p` (following links) can be had; false on any
// error, whatever its kind.
bool exists(const std::string& p);

// `base` and `elem` joined with the platform's separator.
std::string joinPath(const std::string& base, const std::string& elem);

// The folder part of `p` ("." when it has none).
std::string dirName(const std::string& p);

// A non-negative integer in decimal ("0" for zero).
std::string itoa(int64_t v);

// "true" or "false".
std::string boolString(bool value);

// Copies the content of `src` into `dst`, creating the folder of `dst` and
// truncating an existing `dst` first. Returns the first error of open,
// create, copy or close; a failed copy leaves `dst` truncated or partly
// written (callers that need atomicity replace files themselves).
Error copyFile(const std::string& src, const std::string& dst);

// copyFile when `src` exists and `dst` does not; the result is dropped.
void copyIfMissing(const std::string& src, const std::string& dst);

// Copies the tree under `src` to `dst`: folders are created before their
// content, entries are visited in byte-wise name order, links are not
// followed while walking (a link to a file is copied as that file). Only
// plain files and folders are copied: links to folders, broken links and
// special files (a pipe would hold the copy for good) are left out and their
// paths appended to `skipped` when given. A missing `src` is success. Stops
// at the first error and leaves what was copied so far.
Error copyTree(const std::string& src, const std::string& dst, std::vector<std::string>* skipped = nullptr);

// Removes `path` and everything under it; a missing `path` is success.
Error removeTree(const std::string& path);

}  // namespace orv::launcher
