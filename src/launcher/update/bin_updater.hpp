#pragma once
// Keeps the program folder's "bin" at the version of the bundle published on
// the vendor's update server: manifest, marker file ".bin-version",
// all-or-nothing download phase, stop of running agents, best-effort
// replace phase. Never fails its caller: everything goes to the log.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "launcher/log.hpp"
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
  std::optional<HttpClient> client;  // absent: a fresh client with the 15-second limit
  std::string manifestURL;
  // The bound of a file whose entry gives no size; an entry's size replaces it.
  uint64_t maxFileSize = kDefaultMaxBinaryFileSize;
  Logger logger;                      // absent: nothing is logged
  std::function<void()> stopRunning;  // run once before files are replaced; may be absent
  // The keys the manifest must be signed by; none: unsigned manifests apply.
  UpdateTrust trust;

  void checkAndUpdate(const std::string& binDir) const;
  Result<binaryManifest> fetchManifest() const;
  // The path of the verified temporary file in `dir`.
  Result<std::string> downloadAndVerify(const binaryFileMeta& f, const std::string& dir) const;
  void log(std::string_view msg) const;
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
// client; it stops nothing before replacing files and never stops early
// (the launcher object adds both, Launcher::binaryUpdaterFor).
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
