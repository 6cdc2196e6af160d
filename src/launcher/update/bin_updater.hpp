#pragma once
// Keeps the program folder's "bin" at the version of the bundle published on
// the vendor's update server: manifest, marker file ".bin-version",
// all-or-nothing download phase, stop of running agents, then a replace phase
// that is all or nothing too: the files it replaces are kept first
// (bin_rollback.hpp) and put back when a move fails, when the launcher was
// ended part way, or when the new agent does not start. Never fails its
// caller: everything goes to the log.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "launcher/log.hpp"
#include "launcher/update/bin_rollback.hpp"
#include "launcher/update/download.hpp"
#include "launcher/update/trust.hpp"

namespace orv::launcher {

struct binaryFileMeta {
  std::string Name;    // "name": only its last path element is used
  std::string URL;     // "url"
  std::string SHA256;  // "sha256": hexadecimal, either letter case
  int64_t Size = 0;    // "size": the exact length in bytes; 0 or absent: not given
};

struct binaryManifest {
  std::string Version;  // "version", trimmed, non-blank after a successful fetch
  std::vector<binaryFileMeta> Files;
  // Required of a signed manifest (trust.hpp, SignedClaims).
  std::string Expires;   // "expires"
  std::string Product;   // "product"
  std::string Platform;  // "platform"
  // What the signature's trusted comment stated; absent for an unsigned
  // manifest (no key trusted).
  std::optional<SignedStamp> Signed;
};

// A downloaded and verified file waiting to replace `dst`.
struct staged {
  std::string tmp;
  std::string dst;
};

// The longest bundle file downloaded when the manifest gives no size.
inline constexpr uint64_t kDefaultMaxBinaryFileSize = 1024ull * 1024 * 1024;

struct binaryUpdater {
  // What the updater reaches running programs through; set to its default
  // when the updater is made.
  struct Ops {
    // Ends running agents of the image name before their files are replaced
    // or put back; its outcome does not matter (default:
    // cleanupOrphanAgentProcesses).
    std::function<Error(const std::string& imageName)> stopRunning;
    // The time a signed manifest's expiry is compared with (default: the
    // system's clock).
    std::function<std::chrono::system_clock::time_point()> now;
  };

  binaryUpdater();

  Ops ops;
  std::string agentImage;  // the image name stopRunning is given
  std::optional<HttpClient> client;  // absent: a fresh client with the 15-second limit
  std::string manifestURL;
  // The bound of a file whose entry gives no size; an entry's size replaces it.
  uint64_t maxFileSize = kDefaultMaxBinaryFileSize;
  Logger logger;  // absent: nothing is logged
  // The keys the manifest must be signed by; none: unsigned manifests apply.
  UpdateTrust trust;

  // Everything it does is logged; the refusal or failure that ended the
  // check before anything was applied is returned too (the launcher tells
  // the agent when updates are stale, errStaleDocument).
  Error checkAndUpdate(const std::string& binDir) const;
  // The start-up step, before any update check: finishes what a killed run
  // left (removes unfinished downloads and kept files of an update that had
  // not begun, completes a rollback, rolls back an interrupted replace). The
  // update whose agent has yet to start once, when there is one: the caller
  // starts the agent, then confirms or rolls back.
  std::optional<binUpdateJournal> finishInterrupted(const std::string& binDir) const;
  // The update of `j` is confirmed: its agent runs.
  void confirm(const std::string& binDir, const binUpdateJournal& j) const;
  // The agent of `j`'s version did not start: the previous files go back and
  // the version is skipped until a newer one is published.
  void rollBackFailed(const std::string& binDir, binUpdateJournal j, std::string_view why) const;
  Result<binaryManifest> fetchManifest() const;
  // The path of the verified temporary file in `dir`.
  Result<std::string> downloadAndVerify(const binaryFileMeta& f, const std::string& dir) const;
  void log(std::string_view msg) const;
  // Puts the kept files back, with the log lines a user reads.
  void rollBack(const std::string& binDir, const binUpdateJournal& j, std::string_view why) const;
  // Whether the client's keepGoing has said to end.
  bool stopped() const;
};

// The manifest address: ORV_BIN_MANIFEST_URL (trimmed) when set, else the
// vendor's update server.
std::string binManifestURL();

// The bound of a bundle file without a size: ORV_BIN_MAX_FILE_BYTES (a
// positive decimal number of bytes) when set, else kDefaultMaxBinaryFileSize.
uint64_t binMaxFileSize();

// An updater with the addresses and bounds of the environment and a fresh
// client; it never stops early and ends running agents by the agent's image
// name (the launcher object replaces both, Launcher::binaryUpdaterFor).
binaryUpdater newBinaryUpdater(Logger logger);

// Decodes a manifest body (the first JSON value).
Result<binaryManifest> decodeBinaryManifest(std::string_view body);

// The version recorded in the marker file, "0" when there is none.
std::string readBinMarker(const std::string& path);

// The file name a manifest entry lands under in "bin": the last element of
// the trimmed name, with "\" and "/" both separating elements and a drive
// prefix dropped. Empty when the entry names no file ("", ".", "..", a
// lone separator) or a name that on Windows is no plain file: an alternate
// data stream ("a:b"), a device ("NUL", "con.txt", "COM1", "LPT9"), a name
// ending in a dot or a blank, or one holding a character Windows does not
// allow in file names; on every system alike, so every system applies the
// same manifest the same way.
std::string binaryEntryName(std::string_view name);

}  // namespace orv::launcher
