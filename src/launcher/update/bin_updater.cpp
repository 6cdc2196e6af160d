#include "launcher/update/bin_updater.hpp"

#include <fmt/format.h>

#include <charconv>

#include "common/build_config.hpp"
#include "common/file_names.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "launcher/agent.hpp"
#include "launcher/update/extension_updater.hpp"
#include "launcher/update/version.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"

namespace orv::launcher {
namespace {

Error decodeFile(const json::Value& item, binaryFileMeta& f) {
  if (item.is_null()) return {};
  if (!item.is_object()) {
    return Error::make("json: cannot unmarshal " + std::string(item.type_name()) +
                       " into field \"files\" of type object");
  }
  if (Error e = json::readField(item, "name", f.Name)) return e;
  if (Error e = json::readField(item, "url", f.URL)) return e;
  if (Error e = json::readField(item, "sha256", f.SHA256)) return e;
  if (const json::Value* size = json::findMember(item, "size"); size != nullptr && !size->is_null()) {
    if (!size->is_number_integer() || size->get<int64_t>() < 0) {
      return Error::make("json: field \"size\" is not a byte count");
    }
    f.Size = size->get<int64_t>();
  }
  return {};
}

}  // namespace

std::string binManifestURL() {
  return updateURLFromEnv("ORV_BIN_MANIFEST_URL", std::string(binManifestBaseURL) + "/desktop/win/bin-latest.json");
}

uint64_t binMaxFileSize() {
  const std::string text = updateURLFromEnv("ORV_BIN_MAX_FILE_BYTES", "");
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && n > 0) return n;
  return kDefaultMaxBinaryFileSize;
}

binaryUpdater::binaryUpdater() : agentImage(agentImageName()) {
  ops.stopRunning = cleanupOrphanAgentProcesses;
  ops.now = [] { return std::chrono::system_clock::now(); };
}

binaryUpdater newBinaryUpdater(Logger logger) {
  binaryUpdater u;
  u.client = HttpClient{};
  u.maxFileSize = binMaxFileSize();
  u.manifestURL = binManifestURL();
  u.logger = std::move(logger);
  return u;
}

Result<binaryManifest> decodeBinaryManifest(std::string_view body) {
  auto doc = json::parseObject(body, "bin manifest");
  if (!doc) return doc.error();
  binaryManifest m;
  if (Error e = json::readField(*doc, "version", m.Version)) return e;
  for (auto [key, field] : {std::pair{"expires", &m.Expires}, std::pair{"product", &m.Product},
                            std::pair{"platform", &m.Platform}}) {
    if (Error e = json::readField(*doc, key, *field)) return e;
  }
  if (const json::Value* files = json::findMember(*doc, "files"); files != nullptr && !files->is_null()) {
    if (!files->is_array()) {
      return Error::make("json: cannot unmarshal " + std::string(files->type_name()) +
                         " into field \"files\" of type array");
    }
    for (const auto& item : *files) {
      binaryFileMeta f;
      if (Error e = decodeFile(item, f)) return e;
      m.Files.push_back(std::move(f));
    }
  }
  return m;
}

bool binaryUpdater::stopped() const { return client && client->ops.keepGoing && !client->ops.keepGoing(); }

void binaryUpdater::log(std::string_view msg) const {
  if (logger) logLine(logger, msg);
}

Result<binaryManifest> binaryUpdater::fetchManifest() const {
  const HttpClient c = client.value_or(HttpClient{});
  // A signature covers every byte, so a signed manifest is read whole.
  auto resp = trust.required() ? c.getBody(manifestURL) : c.getDocument(manifestURL);
  if (!resp) return Error::wrap("fetch bin manifest", resp.error());
  if (resp->status != 200) return Error::make("fetch bin manifest: status " + resp->statusText);
  if (resp->bodyError) return Error::wrap("decode bin manifest", resp->bodyError);
  std::optional<SignedStamp> stamp;
  if (trust.required()) {
    // Checked before a byte of it is decoded, let alone acted on.
    auto verified = verifyUpdateDocument(c, "bin manifest", manifestURL, resp->body, trust);
    if (!verified) return verified.error();
    stamp = *verified;
  }
  auto m = decodeBinaryManifest(resp->body);
  if (!m) return Error::wrap("decode bin manifest", m.error());
  m->Version = std::string(trimSpace(m->Version));
  if (m->Version.empty()) return Error::make("bin manifest missing version");
  if (stamp) {
    if (Error e = checkSignedVersion("bin manifest", manifestURL, *stamp, m->Version)) return e;
    const auto now = ops.now ? ops.now() : std::chrono::system_clock::now();
    if (Error e = checkSignedClaims("bin manifest", manifestURL, {m->Expires, m->Product, m->Platform}, now)) {
      return e;
    }
    // The signed size is each download's bound.
    for (const auto& f : m->Files) {
      if (f.Size <= 0) {
        return Error::withCause(fmt::format("untrusted bin manifest {}: missing member: the entry \"{}\" has no \"size\"",
                                            manifestURL, f.Name),
                                errUntrustedDocument);
      }
    }
    m->Signed = std::move(stamp);
  }
  return m;
}

std::string readBinMarker(const std::string& path) {
  auto content = platform::readFile(path);
  if (!content) return "0";
  const std::string_view v = trimSpace(*content);
  return v.empty() ? std::string("0") : std::string(v);
}

std::string binaryEntryName(std::string_view name) {
  std::string_view n = trimSpace(name);
  // A drive prefix ("C:") goes with the rest of the path.
  if (n.size() >= 2 && n[1] == ':' && ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z'))) {
    n.remove_prefix(2);
  }
  while (!n.empty() && (n.back() == '/' || n.back() == '\\')) n.remove_suffix(1);
  if (const auto sep = n.find_last_of("/\\"); sep != std::string_view::npos) n.remove_prefix(sep + 1);
  // ".." would name the folder above "bin", never a file in it.
  if (n.empty() || n == "." || n == "..") return {};
  if (!plainWindowsFileName(n)) return {};
  return std::string(n);
}

Result<std::string> binaryUpdater::downloadAndVerify(const binaryFileMeta& f, const std::string& dir) const {
  const std::string url(trimSpace(f.URL));
  const std::string want = platform::toLowerUnicode(trimSpace(f.SHA256));
  if (url.empty() || want.empty()) return Error::make("missing url/sha256");
  std::string base = binaryEntryName(f.Name);
  if (base.empty()) base = "bin";
  const HttpClient c = client.value_or(HttpClient{});
  const uint64_t bound = f.Size > 0 ? static_cast<uint64_t>(f.Size) : maxFileSize;
  auto dl = downloadToTemp(c, url, dir, base + std::string(kDownloadInfix) + "*", bound);
  switch (dl.step) {
    case DownloadStep::request: return Error::wrap("download", dl.err);
    case DownloadStep::status: return Error::make("download: status " + dl.statusText);
    case DownloadStep::createTemp: return Error::wrap("temp file", dl.err);
    case DownloadStep::write: return Error::wrap("write temp", dl.err);
    case DownloadStep::close: return dl.err;
    case DownloadStep::done: break;
  }
  if (dl.sha256 != want) {
    removeQuietly(dl.tmpPath);
    return Error::withCause(fmt::format("sha256 mismatch: want {} got {}", want, dl.sha256), errSHA256Mismatch);
  }
  return dl.tmpPath;
}

Error binaryUpdater::checkAndUpdate(const std::string& binDir) const {
  // Downloads of a killed run would otherwise pile up: each one is a new name.
  if (auto removed = removeDownloadLeftovers(binDir); !removed) {
    log("bin update: " + removed.error().message());
  } else if (*removed > 0) {
    log(fmt::format("bin update: removed {} unfinished downloads", *removed));
  }
  (void)platform::removeAtomicWriteLeftovers(platform::joinPath(binDir, kMarkerFile));
  const std::string signedRecord = platform::joinPath(binDir, kSignedRecordFile);
  (void)platform::removeAtomicWriteLeftovers(signedRecord);
  auto m = fetchManifest();
  if (!m) {
    log("bin update: " + (stopped() ? std::string("stopped, the launcher is ending") : m.error().message()));
    return m.error();
  }
  const std::string marker = readBinMarker(platform::joinPath(binDir, kMarkerFile));
  if (m->Signed) {
    if (Error e = checkNotReplayed("bin manifest", manifestURL, *m->Signed, signedRecord)) {
      log("bin update: " + e.message());
      return e;
    }
    // A signed manifest below the installed version is an old one served
    // again: said once, never applied.
    if (compareVersionStrings(m->Version, marker) < 0) {
      Error e = Error::withCause(fmt::format("untrusted bin manifest {}: rollback: version {} is below the installed {}",
                                             manifestURL, m->Version, marker),
                                 errUntrustedDocument);
      log("bin update: " + e.message());
      return e;
    }
  }
  if (compareVersionStrings(marker, m->Version) >= 0) return {};
  if (m->Files.empty()) return {};
  if (const std::string failed = readFailedVersion(binDir);
      !failed.empty() && compareVersionStrings(m->Version, failed) <= 0) {
    log(fmt::format("bin update: version {} is skipped: its agent did not start (waiting for a newer one)",
                    m->Version));
    return {};
  }

  // Download phase: all or nothing. Nothing is stopped or replaced until
  // every file is here and verified.
  std::vector<staged> pending;
  std::vector<std::string> names;
  for (const auto& f : m->Files) {
    const std::string name = binaryEntryName(f.Name);
    if (name.empty()) continue;
    // The updater's own files, and names its leftovers take, are never a
    // bundle's to replace.
    if (isUpdaterOwnName(name)) {
      log("bin update: " + name + ": refused, the updater keeps files of its own under this name");
      continue;
    }
    auto tmp = downloadAndVerify(f, binDir);
    if (!tmp) {
      log("bin update: " + name + ": " + tmp.error().message());
      for (const auto& s : pending) removeQuietly(s.tmp);
      return tmp.error();
    }
    pending.push_back(staged{*tmp, platform::joinPath(binDir, name)});
    names.push_back(name);
  }
  if (pending.empty()) return {};
  const auto dropPending = [&](size_t from) {
    for (size_t i = from; i < pending.size(); ++i) removeQuietly(pending[i].tmp);
  };
  if (stopped()) {
    // Asked to end before anything was replaced: undone rather than begun.
    dropPending(0);
    log("bin update: stopped, the launcher is ending");
    return {};
  }

  if (ops.stopRunning) (void)ops.stopRunning(agentImage);

  // The files about to be replaced are kept first, so that a failed move, a
  // killed launcher or an agent that does not start can put them back.
  auto journal = keepPreviousFiles(binDir, marker, m->Version, names);
  if (!journal) {
    log("bin update: " + journal.error().message());
    dropPending(0);
    (void)platform::removeTree(platform::joinPath(binDir, kPreviousFolder));
    return {};
  }

  // Replace phase: all or nothing. The first move that fails puts back
  // every file moved so far, and the whole bundle is tried again at the next
  // start.
  for (size_t i = 0; i < pending.size(); ++i) {
    const staged& s = pending[i];
    Error e = replaceFileAtomically(s.tmp, s.dst);
    if (!e) {
      (void)platform::setFileMode(s.dst, 0755);
      continue;
    }
    log("bin update: replace " + binaryEntryName(s.dst) + ": " + e.message());
    dropPending(i);
    rollBack(binDir, *journal, "bin update: version " + journal->to + " not applied");
    return {};
  }
  // The signature's record goes first: killed between the two writes, the
  // next start takes the same manifest again rather than an older one.
  if (m->Signed) (void)writeSignedRecord(signedRecord, *m->Signed);
  if (Error e = platform::writeFileAtomic(platform::joinPath(binDir, kMarkerFile), m->Version, 0644)) {
    log("bin update: record version: " + e.message());
    rollBack(binDir, *journal, "bin update: version " + journal->to + " not applied");
    return {};
  }
  journal->stage = BinUpdateStage::awaitingCheck;
  if (Error e = writeBinJournal(binDir, *journal)) {
    log("bin update: " + e.message());
    rollBack(binDir, *journal, "bin update: version " + journal->to + " not applied");
    return {};
  }
  log(fmt::format("bin update: applied bundle version {} ({}/{} binaries)", m->Version, pending.size(),
                  pending.size()));
  return {};
}

void binaryUpdater::rollBack(const std::string& binDir, const binUpdateJournal& j, std::string_view why) const {
  log(fmt::format("{}; restoring version {}", why, j.from));
  if (Error e = rollBackBin(binDir, j)) {
    log("bin update: rollback incomplete, the next start tries again: " + e.message());
    return;
  }
  log("bin update: restored version " + j.from);
}

std::optional<binUpdateJournal> binaryUpdater::finishInterrupted(const std::string& binDir) const {
  removeRollbackLeftovers(binDir);
  auto read = readBinJournal(binDir);
  if (!read) {
    // Only a hand-edited file gets here: the journal is always written whole.
    log("bin update: " + read.error().message());
    return std::nullopt;
  }
  if (!*read) {
    // Kept files of an update that was killed before it began, or after it
    // was confirmed.
    (void)platform::removeTree(platform::joinPath(binDir, kPreviousFolder));
    return std::nullopt;
  }
  binUpdateJournal j = std::move(**read);
  switch (j.stage) {
    case BinUpdateStage::awaitingCheck:
      log("bin update: version " + j.to + " has not started yet; checking its agent now");
      return j;
    case BinUpdateStage::replacing:
      if (ops.stopRunning) (void)ops.stopRunning(agentImage);
      rollBack(binDir, j, "bin update: an update to version " + j.to + " was interrupted");
      return std::nullopt;
    case BinUpdateStage::rollingBack:
      if (ops.stopRunning) (void)ops.stopRunning(agentImage);
      rollBack(binDir, j, "bin update: completing the rollback from version " + j.to);
      return std::nullopt;
  }
  return std::nullopt;
}

void binaryUpdater::confirm(const std::string& binDir, const binUpdateJournal& j) const {
  if (Error e = confirmBinUpdate(binDir)) {
    log("bin update: confirm version " + j.to + ": " + e.message());
    return;
  }
  log("bin update: version " + j.to + " confirmed, its agent started; previous files removed");
}

void binaryUpdater::rollBackFailed(const std::string& binDir, binUpdateJournal j, std::string_view why) const {
  j.failed = true;
  // A program that still runs cannot be replaced on Windows: the new agent
  // of a run that was killed during its first start may still be running.
  if (ops.stopRunning) (void)ops.stopRunning(agentImage);
  rollBack(binDir, j, fmt::format("bin update: the agent of version {} did not start ({})", j.to, why));
  if (readFailedVersion(binDir) == j.to) {
    log("bin update: version " + j.to + " is skipped until a newer one is published");
  }
}

}  // namespace orv::launcher
