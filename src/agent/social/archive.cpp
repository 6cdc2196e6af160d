// An environment as one archive: packing in memory, reading with bounds.
#include "agent/social/archive.hpp"

#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "agent/social/transfer.hpp"
#include "common/file_names.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace orv::agent::social {
namespace {

// Folders at the top of a profile that the browser builds again by itself.
constexpr std::string_view kRebuiltFolders[] = {"cache2",       "startupCache", "thumbnails", "shader-cache",
                                                "OfflineCache", "jumpListCache", "safebrowsing"};
// The lock files of a profile in use (Windows, Linux, and the old name).
constexpr std::string_view kLockFiles[] = {"parent.lock", ".parentlock", "lock"};

// The POSIX file type in a ZIP entry's external attributes.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeFile = 0100000;
constexpr uint32_t kTypeFolder = 0040000;

using ZipPtr = std::unique_ptr<zip_t, decltype(&zip_discard)>;

Error zipError(zip_error_t* err) { return Error::make(zip_error_strerror(err)); }

Error archiveError(std::string_view what) { return Error::make(fmt::format("归档无法导入: {}", what)); }

// Whether `name` (an entry name without its trailing "/") stays inside the
// folder it is unpacked into and can be held there on every system.
bool safeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  for (size_t i = 0; i < name.size();) {
    size_t len = 0;
    if (decodeUtf8(name, i, len) < 0) return false;
    i += len;
  }
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    // plainWindowsFileName refuses ":", so drive letters too.
    if (part.empty() || part == "." || part == ".." || !plainWindowsFileName(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Reads entry `index` whole: exactly `size` bytes, the size the archive
// states, which the caller has bounded. More or fewer bytes, or a failed
// check of the entry's CRC, is an error.
Result<std::string> readEntry(zip_t* za, zip_uint64_t index, uint64_t size, std::string_view name) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (f == nullptr) return archiveError(fmt::format("{}: {}", goQuote(name), zip_error_strerror(zip_get_error(za))));
  std::string data(size, '\0');
  uint64_t got = 0;
  Error err;
  while (got < size) {
    const zip_int64_t n = zip_fread(f, data.data() + got, size - got);
    if (n < 0) {
      err = archiveError(fmt::format("{}: {}", goQuote(name), zip_error_strerror(zip_file_get_error(f))));
      break;
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  if (!err) {
    // One byte more tells an entry of its stated size from a larger one.
    char probe = 0;
    const zip_int64_t more = zip_fread(f, &probe, 1);
    if (got != size || more != 0) err = archiveError(fmt::format("{} 的大小与归档记录不符", goQuote(name)));
    if (more < 0) err = archiveError(fmt::format("{}: {}", goQuote(name), zip_error_strerror(zip_file_get_error(f))));
  }
  zip_fclose(f);
  if (err) return err;
  return data;
}

struct ListedFile {
  std::string sha256;
  uint64_t size = 0;
};

Result<std::map<std::string, ListedFile>> readManifest(std::string_view text) {
  auto v = json::parseObject(text, "manifest");
  if (!v) return archiveError("manifest.json 不是合法 JSON");
  const json::Value* files = json::findMember(*v, "files");
  if (files == nullptr || !files->is_array()) return archiveError("manifest.json 没有 files 列表");
  std::map<std::string, ListedFile> listed;
  for (const auto& f : *files) {
    std::string path;
    ListedFile lf;
    int64_t size = 0;
    if (json::expectObject(f, "file") || json::readField(f, "path", path) || json::readField(f, "sha256", lf.sha256) ||
        json::readField(f, "size", size) || size < 0 || path.empty()) {
      return archiveError("manifest.json 的文件记录不完整");
    }
    lf.size = static_cast<uint64_t>(size);
    if (!listed.emplace(path, lf).second) return archiveError(fmt::format("manifest.json 两次列出 {}", goQuote(path)));
  }
  return listed;
}

}  // namespace

bool leftOutOfArchive(std::string_view path, platform::TreeEntry::Kind kind) {
  if (kind == platform::TreeEntry::Kind::other) return true;
  if (path.find('/') != std::string_view::npos) return false;
  if (kind == platform::TreeEntry::Kind::folder) {
    return std::find(std::begin(kRebuiltFolders), std::end(kRebuiltFolders), path) != std::end(kRebuiltFolders);
  }
  return std::find(std::begin(kLockFiles), std::end(kLockFiles), path) != std::end(kLockFiles);
}

Result<std::string> packProfileArchive(const SocialAccount& acc, const std::string& profileDir) {
  std::vector<platform::TreeEntry> entries;
  if (platform::pathExists(profileDir)) {
    auto listed = platform::listTree(
        profileDir, [](std::string_view path, platform::TreeEntry::Kind kind) { return !leftOutOfArchive(path, kind); });
    if (!listed) return listed.error();
    entries = std::move(listed).value();
  }
  if (entries.size() + 2 > kMaxArchiveEntries) {
    return Error::make(fmt::format("配置文件夹里的文件超过 {} 个", kMaxArchiveEntries));
  }

  // Every content stays alive until the archive is written at its close.
  std::vector<std::string> contents;
  contents.reserve(entries.size() + 2);
  json::Ordered files = json::Ordered::array();
  uint64_t total = 0;
  for (const auto& e : entries) {
    if (e.kind != platform::TreeEntry::Kind::file) continue;
    auto data = platform::readFile(platform::joinPath(profileDir, e.path));
    if (!data) return data.error();
    total += data->size();
    if (total > kMaxArchiveUnpackedSize) {
      return Error::make(fmt::format("配置文件夹大于 {} 字节", kMaxArchiveUnpackedSize));
    }
    json::Ordered f = json::Ordered::object();
    f["path"] = kArchiveProfileFolder + e.path;
    f["size"] = data->size();
    f["sha256"] = platform::sha256Hex(*data);
    files.push_back(std::move(f));
    contents.push_back(std::move(data).value());
  }
  json::Ordered manifest = json::Ordered::object();
  manifest["version"] = kArchiveVersion;
  manifest["files"] = std::move(files);
  json::Ordered record = toJson(acc);
  record.erase("agentPort");
  record.erase("socksPort");
  const std::string manifestText = json::dump(manifest, 2);
  const std::string accountText = json::dump(record, 2);

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) return zipError(&err);
  zip_source_keep(out);
  const std::unique_ptr<zip_source_t, decltype(&zip_source_free)> outGuard(out, &zip_source_free);
  ZipPtr za(zip_open_from_source(out, ZIP_TRUNCATE, &err), &zip_discard);
  if (!za) return zipError(&err);

  const auto add = [&](const std::string& name, const std::string& data) -> Error {
    zip_source_t* src = zip_source_buffer(za.get(), data.data(), data.size(), 0);
    if (src == nullptr) return Error::make(zip_error_strerror(zip_get_error(za.get())));
    const zip_int64_t idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return Error::make(zip_error_strerror(zip_get_error(za.get())));
    }
    zip_file_set_external_attributes(za.get(), static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                      (kTypeFile | 0600) << 16);
    return {};
  };
  if (Error e = add(kArchiveManifestName, manifestText)) return e;
  if (Error e = add(kArchiveAccountName, accountText)) return e;
  size_t next = 0;
  for (const auto& e : entries) {
    const std::string name = kArchiveProfileFolder + e.path;
    if (e.kind == platform::TreeEntry::Kind::folder) {
      const zip_int64_t idx = zip_dir_add(za.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
      if (idx < 0) return Error::make(zip_error_strerror(zip_get_error(za.get())));
      zip_file_set_external_attributes(za.get(), static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                        (kTypeFolder | 0700) << 16);
    } else if (Error err2 = add(name, contents[next++])) {
      return err2;
    }
  }
  if (zip_close(za.get()) != 0) return Error::make(zip_error_strerror(zip_get_error(za.get())));
  (void)za.release();  // closed: nothing left to discard

  if (zip_source_open(out) != 0) return Error::make(zip_error_strerror(zip_source_error(out)));
  std::string bytes;
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  if (size > 0) {
    bytes.resize(static_cast<size_t>(size));
    if (zip_source_read(out, bytes.data(), bytes.size()) != size) {
      zip_source_close(out);
      return Error::make(zip_error_strerror(zip_source_error(out)));
    }
  }
  zip_source_close(out);
  return bytes;
}

Result<ProfileArchive> readProfileArchive(std::string_view zip) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  if (src == nullptr) return archiveError(zip_error_strerror(&err));
  ZipPtr za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err), &zip_discard);
  if (!za) {
    zip_source_free(src);
    const Error e = archiveError(zip_error_strerror(&err));
    zip_error_fini(&err);
    return e;
  }

  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > kMaxArchiveEntries) {
    return archiveError(fmt::format("条目超过 {} 个", kMaxArchiveEntries));
  }

  // Every entry is judged by its name, type and stated size before any is
  // unpacked.
  struct Entry {
    zip_uint64_t index;
    std::string name;  // without a folder's trailing "/"
    bool folder;
    uint64_t size;
  };
  std::vector<Entry> entries;
  std::set<std::string> names;
  uint64_t total = 0;
  int manifestAt = -1;
  int accountAt = -1;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), idx, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return archiveError(zip_error_strerror(zip_get_error(za.get())));
    std::string name = raw;
    const bool folder = !name.empty() && name.back() == '/';
    if (folder) name.pop_back();
    if (!safeEntryName(name)) return archiveError(fmt::format("不安全的路径 {}", goQuote(raw)));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za.get(), idx, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      const uint32_t type = (attributes >> 16) & kTypeMask;
      if (type != 0 && type != (folder ? kTypeFolder : kTypeFile)) {
        return archiveError(fmt::format("链接或特殊文件 {}", goQuote(raw)));
      }
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), idx, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return archiveError(zip_error_strerror(zip_get_error(za.get())));
    }
    total += st.size;
    if (st.size > kMaxArchiveUnpackedSize || total > kMaxArchiveUnpackedSize) {
      return archiveError(fmt::format("解开后大于 {} 字节", kMaxArchiveUnpackedSize));
    }
    // Names that differ only in letter case are one file on Windows.
    if (!names.insert(lowerAscii(name)).second) return archiveError(fmt::format("{} 出现了两次", goQuote(name)));
    const bool inProfile = name.rfind(kArchiveProfileFolder, 0) == 0;
    if (name == kArchiveManifestName && !folder) {
      manifestAt = static_cast<int>(entries.size());
    } else if (name == kArchiveAccountName && !folder) {
      accountAt = static_cast<int>(entries.size());
    } else if (!inProfile && name + "/" != kArchiveProfileFolder) {
      return archiveError(fmt::format("不认识的条目 {}", goQuote(name)));
    }
    if ((manifestAt == static_cast<int>(entries.size()) || accountAt == static_cast<int>(entries.size())) &&
        st.size > kMaxArchiveRecordSize) {
      return archiveError(fmt::format("{} 大于 {} 字节", name, kMaxArchiveRecordSize));
    }
    entries.push_back(Entry{idx, std::move(name), folder, st.size});
  }
  if (manifestAt < 0 || accountAt < 0) return archiveError("缺少 manifest.json 或 account.json");

  const Entry& m = entries[static_cast<size_t>(manifestAt)];
  auto manifestText = readEntry(za.get(), m.index, m.size, m.name);
  if (!manifestText) return manifestText.error();
  auto listed = readManifest(*manifestText);
  if (!listed) return listed.error();

  ProfileArchive out;
  const Entry& a = entries[static_cast<size_t>(accountAt)];
  auto accountText = readEntry(za.get(), a.index, a.size, a.name);
  if (!accountText) return accountText.error();
  auto record = json::parseFirst(*accountText);
  if (!record) return archiveError("account.json: " + std::string(kBadBodyMessage));
  auto input = accountInputFrom(*record);
  if (!input) return archiveError("account.json: " + std::string(kBadBodyMessage));
  if (std::string refusal = createRefusal(*input); !refusal.empty()) return archiveError("account.json: " + refusal);
  out.account = std::move(input).value();

  const std::string_view prefix = kArchiveProfileFolder;
  for (const Entry& e : entries) {
    if (e.name.rfind(prefix, 0) != 0) continue;
    const std::string rel = e.name.substr(prefix.size());
    if (e.folder) {
      out.folders.push_back(rel);
      continue;
    }
    const auto it = listed->find(e.name);
    if (it == listed->end()) return archiveError(fmt::format("{} 不在 manifest.json 里", goQuote(e.name)));
    if (it->second.size != e.size) return archiveError(fmt::format("{} 的大小与 manifest.json 不符", goQuote(e.name)));
    auto data = readEntry(za.get(), e.index, e.size, e.name);
    if (!data) return data.error();
    if (platform::sha256Hex(*data) != lowerAscii(it->second.sha256)) {
      return archiveError(fmt::format("{} 的 SHA-256 与 manifest.json 不符", goQuote(e.name)));
    }
    listed->erase(it);
    out.files.emplace_back(rel, std::move(data).value());
  }
  if (!listed->empty()) return archiveError(fmt::format("缺少 {}", goQuote(listed->begin()->first)));
  return out;
}

}  // namespace orv::agent::social
