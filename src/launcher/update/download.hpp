#pragma once
// The HTTP side shared by both updaters: one overall time limit per request,
// and downloads streamed to a temporary file while their SHA-256 digest is
// computed in the same pass, so a package is never held in memory whole.
#include <chrono>
#include <string>

#include "common/error.hpp"
#include "common/http_client.hpp"

namespace orv::launcher {

// A download whose digest differs from the announced one, in either updater;
// recognisable through any wrapping with Error::is.
extern const Error errSHA256Mismatch;  // "downloaded extension sha256 mismatch"

// Every update request must finish, body included, within this limit.
inline constexpr std::chrono::milliseconds kUpdateRequestTimeout{15000};

// The updaters' HTTP client: its limit covers connecting, redirects and the
// whole body.
struct HttpClient {
  std::chrono::milliseconds timeout = kUpdateRequestTimeout;

  // A GET of `url` with the body read whole.
  Result<http::Response> get(const std::string& url) const;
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
// suffix). On every failure the temporary file is already removed.
DownloadResult downloadToTemp(const HttpClient& client, const std::string& url, const std::string& dir,
                              const std::string& pattern);

// The variable `name` trimmed of white space, or `fallback` when that is empty.
std::string updateURLFromEnv(const char* name, std::string fallback);

// Removes a file, ignoring failures (temporary files on failure paths).
void removeQuietly(const std::string& path);

}  // namespace orv::launcher
