#pragma once
// The HTTP side shared by both updaters: one overall time limit per request,
// and downloads streamed to a temporary file while their SHA-256 digest is
// computed in the same pass, so a package is never held in memory whole.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/http_client.hpp"

namespace orv::launcher {

// A download whose digest differs from the announced one, in either updater;
// recognisable through any wrapping with Error::is.
extern const Error errSHA256Mismatch;  // "downloaded extension sha256 mismatch"

// Every update request must finish, body included, within this limit.
inline constexpr std::chrono::milliseconds kUpdateRequestTimeout{15000};

// Release metadata and bundle manifests are small documents: no more of a
// body than http::kMaxDocumentSize is ever read, counted after any
// decompression, so neither a huge nor a highly compressed body can fill the
// memory.
using http::kMaxDocumentSize;

// A transfer that brings fewer bytes than this a second over a whole window
// of kUpdateMinRateWindow ends, whatever is left of its time limit.
inline constexpr long kUpdateMinBytesPerSecond = 4096;
inline constexpr std::chrono::seconds kUpdateMinRateWindow{5};

// A file being downloaded never leaves less free space than this on its
// disk: the program folder shares it with the user's own files.
inline constexpr uint64_t kDownloadSpaceReserve = 64ull * 1024 * 1024;

// The updaters' HTTP client: its limit covers connecting, redirects and the
// whole body.
struct HttpClient {
  struct Ops {
    // Asked all through each request; false ends it (the launcher is being
    // ended): a download then stops and its temporary file is removed.
    std::function<bool()> keepGoing = [] { return true; };
  };
  Ops ops;
  std::chrono::milliseconds timeout = kUpdateRequestTimeout;
  // The least rate over a whole window (0: none).
  long minBytesPerSecond = kUpdateMinBytesPerSecond;
  std::chrono::seconds minRateWindow = kUpdateMinRateWindow;
  // The free space a download leaves on its disk at the least.
  uint64_t spaceReserve = kDownloadSpaceReserve;

  // A GET of a JSON document at `url`. The body is read only until its first
  // JSON value is whole when that is an object, an array or a string (what
  // follows is never fetched), and never past
  // kMaxDocumentSize; a larger one sets bodyError "document larger than
  // 1048576 bytes".
  Result<http::Response> getDocument(const std::string& url) const;
  // A GET of a small file read whole, as its signature must cover it: the
  // same kMaxDocumentSize bound, nothing cut after a first JSON value.
  Result<http::Response> getBody(const std::string& url) const;
};

// Where a download stopped.
enum class DownloadStep { done, request, status, createTemp, write, close };

struct DownloadResult {
  DownloadStep step = DownloadStep::done;
  Error err;               // the cause, for request, createTemp, write and close
  std::string statusText;  // for status: "404 Not Found"
  std::string tmpPath;     // when done: the closed temporary file
  std::string sha256;      // when done: lower-case hexadecimal digest
};

// GETs `url` and, when the status is 200, streams the body into a new
// temporary file in `dir` named by `pattern` (its "*" becomes a random
// suffix). A body longer than `maxBytes` ends the download at the write step
// ("download larger than N bytes"), as does a disk that would be left with
// less than the client's spaceReserve free (checked before the file is created
// and before every write). On every failure the temporary file is already
// removed; on success it is the caller's.
DownloadResult downloadToTemp(const HttpClient& client, const std::string& url, const std::string& dir,
                              const std::string& pattern, uint64_t maxBytes);

// The infix of every download's temporary file name: "<name>.download-<random>".
inline constexpr std::string_view kDownloadInfix = ".download-";

// Removes the temporary files that downloads killed part way left in `dir`
// (regular files whose name holds kDownloadInfix); how many went.
Result<int> removeDownloadLeftovers(const std::string& dir);

// The variable `name` trimmed of white space, or `fallback` when that is empty.
std::string updateURLFromEnv(const char* name, std::string fallback);

// Removes a file, ignoring failures (temporary files on failure paths).
void removeQuietly(const std::string& path);

}  // namespace orv::launcher
