#pragma once
// The bundle update's way back. Before the first file of a new bundle is
// moved into "bin", the files it replaces are copied to "bin/.previous" and a
// small journal ("bin/.update-state", always written whole through an atomic
// replace) says how far the update has come. Whatever moment the launcher is
// ended at (killed included), the next start reads the journal first and
// either finishes the way back or checks the new agent: "bin" is never left
// with some files of one bundle and some of another.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace orv::launcher {

// The updater's own names in "bin"; a bundle entry never lands on them.
inline constexpr const char* kMarkerFile = ".bin-version";
inline constexpr const char* kJournalFile = ".update-state";
inline constexpr const char* kPreviousFolder = ".previous";
inline constexpr const char* kFailedVersionFile = ".failed-version";
// The trusted comment's time stamp of the signed manifest that set the marker.
inline constexpr const char* kSignedRecordFile = ".bin-signed-at";
// A kept file on its way back into "bin" ("<name>.restore-tmp").
inline constexpr std::string_view kRestoreSuffix = ".restore-tmp";

// Whether `name` is one of the updater's own files or folders in "bin".
bool isUpdaterOwnName(std::string_view name);

enum class BinUpdateStage {
  replacing,      // the new files are being moved in; a killed run is rolled back
  awaitingCheck,  // every file is in; the new agent has yet to start once
  rollingBack,    // the kept files are being put back
};

struct binUpdateJournal {
  BinUpdateStage stage = BinUpdateStage::replacing;
  std::string from;                // the version "bin" had ("0" without a marker)
  std::string to;                  // the version being applied
  std::vector<std::string> kept;   // files copied to .previous, put back by a rollback
  std::vector<std::string> added;  // files "bin" did not have, removed by a rollback
  bool markerKept = false;         // whether .previous holds the old marker
  bool failed = false;             // a rollback for an agent that did not start: `to` is skipped from then on
};

std::string_view stageName(BinUpdateStage stage);

// The journal in `binDir`; nothing when no update is under way.
Result<std::optional<binUpdateJournal>> readBinJournal(const std::string& binDir);
Error writeBinJournal(const std::string& binDir, const binUpdateJournal& j);

// Copies into .previous each of `names` that "bin" holds as a file (and the
// marker), then records the journal at `replacing`. A name that "bin" holds
// as something other than a file is neither kept nor added: a move onto it
// fails and rolls the update back before anything happens to it.
Result<binUpdateJournal> keepPreviousFiles(const std::string& binDir, const std::string& from, const std::string& to,
                                           const std::vector<std::string>& names);

// Puts the kept files back and removes the added ones, then the journal and
// .previous. The journal says `rollingBack` all along, so a run killed in
// the middle is completed by the next start; each file is copied beside its
// place and moved over it, so a file is always either the new or the old
// one. With `j.failed` the version is recorded as failed first.
Error rollBackBin(const std::string& binDir, binUpdateJournal j);

// The new bundle has started: the journal, the kept files and any failed
// version recorded earlier go.
Error confirmBinUpdate(const std::string& binDir);

// The version whose agent did not start, or empty: it and every older one
// are skipped until a newer one is published.
std::string readFailedVersion(const std::string& binDir);

// Removes files a killed restore left ("*.restore-tmp") and the temporary
// files of killed journal writes.
void removeRollbackLeftovers(const std::string& binDir);

}  // namespace orv::launcher
