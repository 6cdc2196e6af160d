#pragma once
// The one HTTP/HTTPS client of the programs (libcurl underneath): an overall
// deadline for the whole exchange (connect, redirects, body), redirects
// followed, never routed through a user's *_proxy variables.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace orv::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when non-empty or when method is POST/PUT
  std::chrono::milliseconds timeout{30000};
  bool followRedirects = true;
  // Streaming sink for the final response's body; when set, Response::body
  // stays empty. Returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> onBody;
  // Called once the final status line is known, before any body chunk.
  // Returning false aborts the transfer (e.g. a status the caller rejects).
  std::function<bool(long status)> onStatus;
  // When non-zero, no more of the body than this is read, counted after any
  // decompression (a small compressed body can unpack to gigabytes): the
  // bytes within it reach `body` (or `onBody`), then the transfer ends with
  // bodyError "document larger than <maxBody> bytes".
  size_t maxBody = 0;
  // Asked all through the exchange (at least about once a second, also while
  // nothing arrives); returning false ends it as an aborting sink does.
  std::function<bool()> keepGoing;
  // When both are set, the exchange ends once fewer than minBytesPerSecond
  // arrived on average over a whole minRateWindow (curl's low-speed limit),
  // so a server that trickles cannot hold the caller for its whole timeout.
  long minBytesPerSecond = 0;
  std::chrono::seconds minRateWindow{0};
};

// The bound for documents: JSON replies of outside services (ERP, release
// metadata, bundle manifests) are far smaller.
inline constexpr size_t kMaxDocumentSize = 1024 * 1024;

struct Response {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  std::string body;
  // Set when the status arrived but reading the body failed (time limit,
  // reset, an aborting sink): the bytes read so far are in `body`.
  Error bodyError;
  // The body went past Request::maxBody (bodyError says so too).
  bool tooLarge = false;
};

// Sends the request. Fails when no response status arrived (bad URL,
// connection, TLS, time limit); the message is "<METHOD> \"<url>\": <why>".
// In builds with ORV_TEST_HOOKS (test builds) a file named by CURL_CA_BUNDLE
// in the environment replaces the system's certificate authorities; other
// builds ignore the variable.
Result<Response> send(const Request& req);

// "404 Not Found" from a status code when the server sent no reason phrase.
std::string standardStatusText(long status);

}  // namespace orv::http
