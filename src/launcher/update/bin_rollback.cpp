#include "launcher/update/bin_rollback.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/text.hpp"
#include "launcher/update/download.hpp"
#include "platform/filecopy.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace orv::launcher {

using platform::joinPath;

namespace {

// Read in both directions: stageName writes these texts and readBinJournal looks them up exactly,
// so changing one makes a journal already on disk fail as an unknown stage.
constexpr std::pair<BinUpdateStage, std::string_view> kStageNames[] = {
    {BinUpdateStage::replacing, "replacing"},
    {BinUpdateStage::awaitingCheck, "awaiting-check"},
    {BinUpdateStage::rollingBack, "rolling-back"},
};

// The strict size test wants something before the tail: "a.exe.restore-tmp" matches, a file named
// just ".restore-tmp" does not.
bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Puts `kept` back at `dst`: a copy beside it first, then one move over it,
// so `dst` is the new file or the old one at every moment, and the kept
// copy stays for a rollback that has to be done again.
Error restoreFile(const std::string& kept, const std::string& dst, unsigned mode) {
  const std::string tmp = dst + std::string(kRestoreSuffix);
  if (Error e = platform::copyFile(kept, tmp)) {
    removeQuietly(tmp);
    return e;
  }
  if (Error e = platform::replaceFileAtomically(tmp, dst)) {
    removeQuietly(tmp);
    return e;
  }
  (void)platform::setFileMode(dst, mode);
  return {};
}

}  // namespace

bool isUpdaterOwnName(std::string_view name) {
  for (const char* own : {kMarkerFile, kJournalFile, kPreviousFolder, kFailedVersionFile, kSignedRecordFile}) {
    if (equalFoldAscii(name, own)) return true;
  }
  // The names of its unfinished downloads and restores, which every start
  // removes: a bundle file of such a name would be installed, then deleted.
  // Compared without letter case, as Windows names are.
  const std::string folded = lowerAscii(name);
  return folded.find(kDownloadInfix) != std::string::npos || endsWith(folded, kRestoreSuffix);
}

std::string_view stageName(BinUpdateStage stage) {
  for (const auto& [s, name] : kStageNames) {
    if (s == stage) return name;
  }
  return "?";
}

// An absent journal and an unreadable one stay distinct: finishInterrupted deletes the kept files
// on the first, but leaves them in place on an error.
Result<std::optional<binUpdateJournal>> readBinJournal(const std::string& binDir) {
  const std::string path = joinPath(binDir, kJournalFile);
  if (platform::pathMissing(path)) return std::optional<binUpdateJournal>{};
  auto text = platform::readFile(path);
  if (!text) return Error::wrap("read update state", text.error());
  auto doc = json::parseFirst(*text);
  if (!doc) return Error::wrap("read update state", doc.error());
  if (Error e = json::expectObject(*doc, "update state")) return e;
  binUpdateJournal j;
  std::string stage;
  // The list is built before the loop runs, so every field is read and the first error in list
  // order is the one reported.
  for (Error e : {json::readField(*doc, "stage", stage), json::readField(*doc, "from", j.from),
                  json::readField(*doc, "to", j.to), json::readField(*doc, "kept", j.kept),
                  json::readField(*doc, "added", j.added), json::readField(*doc, "markerKept", j.markerKept),
                  json::readField(*doc, "failed", j.failed)}) {
    if (e) return Error::wrap("read update state", e);
  }
  const auto* found = std::find_if(std::begin(kStageNames), std::end(kStageNames),
                                   [&](const auto& s) { return s.second == stage; });
  if (found == std::end(kStageNames)) return Error::make("read update state: unknown stage \"" + stage + "\"");
  j.stage = found->first;
  // A name from the file is used only as one element inside "bin".
  for (const auto* names : {&j.kept, &j.added}) {
    for (const auto& n : *names) {
      // rollBackBin overwrites or deletes whatever these names point at. A separator or ".." would
      // reach outside "bin", and an added ".update-state" would delete the journal in
      // mid-rollback.
      if (n.empty() || n.find_first_of("/\\") != std::string::npos || n == "." || n == ".." || isUpdaterOwnName(n)) {
        return Error::make("read update state: bad file name \"" + n + "\"");
      }
    }
  }
  return std::optional<binUpdateJournal>(std::move(j));
}

Error writeBinJournal(const std::string& binDir, const binUpdateJournal& j) {
  const json::Value doc = {{"stage", std::string(stageName(j.stage))},
                           {"from", j.from},
                           {"to", j.to},
                           {"kept", j.kept},
                           {"added", j.added},
                           {"markerKept", j.markerKept},
                           {"failed", j.failed}};
  return platform::writeFileAtomic(joinPath(binDir, kJournalFile), json::dump(doc), 0644);
}

Result<binUpdateJournal> keepPreviousFiles(const std::string& binDir, const std::string& from, const std::string& to,
                                           const std::vector<std::string>& names) {
  // A journal left by an earlier update has to be settled before this call, since the kept files
  // it relies on are deleted here.
  const std::string prev = joinPath(binDir, kPreviousFolder);
  // Kept files of a run that never wrote its journal are of no use.
  if (Error e = platform::removeTree(prev)) return Error::wrap("keep previous files", e);
  if (Error e = platform::makeDirs(prev, 0755)) return Error::wrap("keep previous files", e);
  binUpdateJournal j;
  j.from = from;
  j.to = to;
  // With names a.exe, b.dll, a.exe and only a.exe present in "bin", kept becomes {a.exe} and added
  // {b.dll}.
  for (const auto& name : names) {
    if (std::find(j.kept.begin(), j.kept.end(), name) != j.kept.end() ||
        std::find(j.added.begin(), j.added.end(), name) != j.added.end()) {
      continue;  // the same file twice in one bundle
    }
    const std::string path = joinPath(binDir, name);
    if (platform::pathMissing(path)) {
      j.added.push_back(name);
    } else if (!platform::isDirectory(path)) {
      if (Error e = platform::copyFile(path, joinPath(prev, name))) return Error::wrap("keep previous files", e);
      j.kept.push_back(name);
    }
  }
  const std::string marker = joinPath(binDir, kMarkerFile);
  if (!platform::pathMissing(marker)) {
    if (Error e = platform::copyFile(marker, joinPath(prev, kMarkerFile))) return Error::wrap("keep previous files", e);
    // When this stays false, a rollback deletes the marker, and readBinMarker then reports "0"
    // again.
    j.markerKept = true;
  }
  // From here on a killed run is rolled back by the next start.
  if (Error e = writeBinJournal(binDir, j)) return Error::wrap("keep previous files", e);
  return j;
}

Error rollBackBin(const std::string& binDir, binUpdateJournal j) {
  const std::string prev = joinPath(binDir, kPreviousFolder);
  // Recorded before any file is touched: a rollback that begins at awaitingCheck and is killed
  // halfway would otherwise have the next start check the agent of a half-restored "bin". The same
  // write stores `failed`, so a resumed rollback still records the version.
  if (j.stage != BinUpdateStage::rollingBack) {
    j.stage = BinUpdateStage::rollingBack;
    if (Error e = writeBinJournal(binDir, j)) return Error::wrap("roll back", e);
  }
  // An error does not stop the loops; as many files as possible go back, and only the first error
  // is reported.
  Error first;
  for (const auto& name : j.kept) {
    Error e = restoreFile(joinPath(prev, name), joinPath(binDir, name), 0755);
    if (e && !first) first = Error::wrap("restore " + name, e);
  }
  for (const auto& name : j.added) {
    Error e = platform::removePath(joinPath(binDir, name));
    if (e && !first) first = Error::wrap("remove " + name, e);
  }
  const std::string marker = joinPath(binDir, kMarkerFile);
  // The marker must go back with the files: if it still named the new version, checkAndUpdate
  // would take that version as installed and not fetch it again.
  Error markerErr = j.markerKept ? restoreFile(joinPath(prev, kMarkerFile), marker, 0644) : platform::removePath(marker);
  if (markerErr && !first) first = Error::wrap("restore " + std::string(kMarkerFile), markerErr);
  // The journal stays until every file is back, so the next start tries again.
  if (first) return first;
  // Written while the journal still exists. Killed in between, the next start repeats the rollback
  // and records the version; in the reverse order the record could be lost and the same bundle
  // applied again.
  if (j.failed) {
    if (Error e = platform::writeFileAtomic(joinPath(binDir, kFailedVersionFile), j.to, 0644)) {
      return Error::wrap("record failed version", e);
    }
  }
  if (Error e = platform::removePath(joinPath(binDir, kJournalFile))) return Error::wrap("roll back", e);
  (void)platform::removeTree(prev);
  return {};
}

Error confirmBinUpdate(const std::string& binDir) {
  // The journal first: kept files without a journal are removed at the next start.
  if (Error e = platform::removePath(joinPath(binDir, kJournalFile))) return e;
  (void)platform::removePath(joinPath(binDir, kFailedVersionFile));
  // The update already counts as confirmed here, so an error only means that kept files remain;
  // finishInterrupted removes them when it finds no journal.
  return platform::removeTree(joinPath(binDir, kPreviousFolder));
}

std::string readFailedVersion(const std::string& binDir) {
  auto content = platform::readFile(joinPath(binDir, kFailedVersionFile));
  // A missing or unreadable record gives an empty string, which checkAndUpdate treats as no
  // version to skip.
  if (!content) return {};
  return std::string(trimSpace(*content));
}

// Deleting half-made restore copies loses nothing, since restoreFile copies from the kept file and
// leaves it in ".previous". Failures are ignored.
void removeRollbackLeftovers(const std::string& binDir) {
  (void)platform::removeFilesWhere(binDir, [](std::string_view name) { return endsWith(name, kRestoreSuffix); });
  for (const char* own : {kJournalFile, kFailedVersionFile, kMarkerFile}) {
    (void)platform::removeAtomicWriteLeftovers(joinPath(binDir, own));
  }
}

}  // namespace orv::launcher
