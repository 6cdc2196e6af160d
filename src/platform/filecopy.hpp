#pragma once
// Folder creation and whole-file copies through the kernel's own copy
// facilities, so that copying a profile runs near the file system's speed.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/paths.hpp"

namespace orv::platform {

// Creates `path` and any missing parents with permission `mode`; a folder
// that already exists is success.
Error makeDirs(const std::string& path, unsigned mode = 0755);

// Copies the content of `src` (read through links) into `dst`: opens `src`
// (a failure returns before anything is created), creates the folder of
// `dst` (a failure there shows up in the next step), creates or truncates
// `dst` (new files 0666 before the umask), copies every byte and closes
// `dst`. Only the content is carried over; a failed copy leaves `dst`
// truncated or partly written.
Error copyFile(const std::string& src, const std::string& dst);

// What a tree copy does with an entry that is neither a folder nor a plain
// file: a link, a device, a pipe.
enum class TreeLinks {
  // Copied with copyFile, which reads through a link: a link to a file
  // becomes a copy of that file, a broken link or a link to a folder fails
  // the copy.
  copyThrough,
  // A link to a file becomes a copy of that file; links to folders, broken
  // links and special files (a pipe would block the copy for good) are left
  // out.
  filesOnly,
};

// Copies the tree under `src` to `dst`. `src` itself is examined without
// following a link: a folder is walked, anything else is handled like an
// entry inside the tree. Folders are created (0755) before their content,
// the entries of a folder are visited in byte-wise order of their UTF-8
// names, depth first; links inside the tree are never walked into. Stops at
// the first error (an entry that cannot be read, a folder that cannot be
// created, a file that cannot be copied) and leaves what was copied so far.
// With filesOnly, the source paths of the entries left out are appended to
// `skipped` when it is given.
Error copyTree(const std::string& src, const std::string& dst, TreeLinks links,
               std::vector<std::string>* skipped = nullptr);

// One entry of a folder tree, as listTree finds it.
struct TreeEntry {
  enum class Kind { file, folder, other };  // other: a link, a device, a pipe
  std::string path;                         // relative to the root, elements joined by "/"
  Kind kind = Kind::other;
};

// The entries under the folder `root` (not `root` itself), in the order
// copyTree visits them: depth first, a folder before its content, the
// entries of a folder in byte-wise order of their UTF-8 names; links are
// never walked into. An entry `keep` refuses is left out, with all of its
// content. Stops at the first entry that cannot be read.
Result<std::vector<TreeEntry>> listTree(const std::string& root,
                                        const std::function<bool(std::string_view path, TreeEntry::Kind kind)>& keep);

}  // namespace orv::platform
