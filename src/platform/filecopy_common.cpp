// The tree walk of copyTree and the walk up of makeDirs; the copies and the
// one-folder step are the backends'.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/filecopy.hpp"
#include "platform/filecopy_dirs.hpp"
#include "platform/fs_error.hpp"
#include "platform/paths.hpp"

namespace orv::platform {
namespace fs = std::filesystem;
namespace {

// The entries of the folder `path` with their UTF-8 names, in byte-wise
// order of those names.
Result<std::vector<std::pair<std::string, fs::path>>> sortedEntries(const fs::path& path) {
  // Collects the whole folder before returning, so the folder is closed again before a caller goes
  // down into its subfolders; open folders do not pile up with the depth.
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return fsError("open", utf8Path(path), ec);
  std::vector<std::pair<std::string, fs::path>> entries;
  // A failed increment turns the iterator into the end iterator, so the loop stops by itself and
  // the check of `ec` after it tells a failure from the real end.
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.emplace_back(utf8Path(it->path().filename()), it->path());
  if (ec) return fsError("readdir", utf8Path(path), ec);
  // Bytes are compared, not letters of a language: "Z" (0x5A) comes before "a" (0x61) under every
  // locale.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

// Appends to `out` and recurses straight after a folder, which differs from sorting whole paths:
// with a folder "a" holding "x" and a file "a.txt", the result is "a", "a/x", "a.txt", although
// "." sorts before "/".
Error listEntries(const fs::path& dir, const std::string& prefix,
                  const std::function<bool(std::string_view, TreeEntry::Kind)>& keep, std::vector<TreeEntry>& out) {
  auto entries = sortedEntries(dir);
  if (!entries) return entries.error();
  std::error_code ec;
  for (const auto& [name, entry] : *entries) {
    const fs::file_status st = fs::symlink_status(entry, ec);
    if (ec) return fsError("lstat", utf8Path(entry), ec);
    const TreeEntry::Kind kind = st.type() == fs::file_type::regular     ? TreeEntry::Kind::file
                                 : st.type() == fs::file_type::directory ? TreeEntry::Kind::folder
                                                                         : TreeEntry::Kind::other;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // An empty `keep` accepts everything. Refusing a folder skips the recursion below, which is
    // what drops its content.
    if (keep && !keep(rel, kind)) continue;
    out.push_back(TreeEntry{rel, kind});
    if (kind == TreeEntry::Kind::folder) {
      if (Error e = listEntries(entry, rel, keep, out)) return e;
    }
  }
  return {};
}

// `path` was examined without following links as `status`.
Error copyEntry(const fs::path& path, const fs::file_status& status, const fs::path& target, TreeLinks links,
                std::vector<std::string>* skipped) {
  if (status.type() == fs::file_type::regular) return copyFile(utf8Path(path), utf8Path(target));
  if (status.type() != fs::file_type::directory) {
    if (links == TreeLinks::copyThrough) return copyFile(utf8Path(path), utf8Path(target));
    std::error_code ec;
    // The entry itself is a link, so its target is looked up here. A broken link gives a status
    // that is not a regular file and falls through to the skipped ones; `ec` needs no check.
    if (status.type() == fs::file_type::symlink && fs::is_regular_file(fs::status(path, ec))) {
      return copyFile(utf8Path(path), utf8Path(target));
    }
    if (skipped != nullptr) skipped->push_back(utf8Path(path));
    return {};
  }
  if (Error e = makeDirs(utf8Path(target), 0755)) return e;

  auto entries = sortedEntries(path);
  if (!entries) return entries.error();
  std::error_code ec;
  for (const auto& [name, entry] : *entries) {
    const fs::file_status st = fs::symlink_status(entry, ec);
    if (ec) return fsError("lstat", utf8Path(entry), ec);
    // `status` comes from symlink_status again, so a link to a folder arrives as a link and is not
    // walked.
    if (Error e = copyEntry(entry, st, target / entry.filename(), links, skipped)) return e;
  }
  return {};
}

}  // namespace

// Tries the folder itself first and goes up only when its parent is missing. With only "/a"
// present, "/a/b/c" reports parentMissing, the recursion makes "/a/b", and the second attempt
// makes "/a/b/c".
Error makeDirs(const std::string& path, unsigned mode) {
  Error failure;
  switch (makeOneDir(path, mode, failure)) {
    case DirMade::made:
    case DirMade::exists:
      return {};
    case DirMade::failed:
      return failure;
    case DirMade::parentMissing:
      break;
  }
  const std::string parent = parentFolder(path);
  // The parent of "." is "." again; without this check the recursion would not end there.
  if (parent != path) {
    if (Error e = makeDirs(parent, mode)) return e;
  }
  // Again once the parents are there; another process may have made it meanwhile.
  const DirMade again = makeOneDir(path, mode, failure);
  return again == DirMade::made || again == DirMade::exists ? Error() : failure;
}

Result<std::vector<TreeEntry>> listTree(const std::string& root,
                                        const std::function<bool(std::string_view path, TreeEntry::Kind kind)>& keep) {
  std::vector<TreeEntry> out;
  // The empty prefix makes the first level plain names, without a leading "/".
  if (Error e = listEntries(pathFromUtf8(root), "", keep, out)) return e;
  return out;
}

Error copyTree(const std::string& src, const std::string& dst, TreeLinks links, std::vector<std::string>* skipped) {
  const fs::path root = pathFromUtf8(src);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(root, ec);
  if (ec) return fsError("lstat", utf8Path(root), ec);
  return copyEntry(root, st, pathFromUtf8(dst), links, skipped);
}

}  // namespace orv::platform
