#include "common/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace orv::http {
namespace {

// State of one send() call, kept on its stack. The callbacks run inside curl_easy_perform, so the
// Transfer and the borrowed request outlive them.
struct Transfer {
  const Request* req;
  Response resp;
  bool statusSeen = false;   // a final status line has been handed to onStatus
  // Set when onStatus, onBody or keepGoing returned false, so that send() can name the caller's
  // abort instead of libcurl's generic error.
  bool sinkAborted = false;
  size_t bodyBytes = 0;      // of the final response, after decompression
  long lastStatus = 0;
  std::string lastReason;
};

void globalInit() {
  // call_once makes threads that send their first requests together wait until libcurl's global
  // set-up is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: one per hop (redirects, 100 Continue).
    const auto sp = line.find(' ');
    // Cleared for each hop, so that the reason phrase of a redirect does not stick to the response
    // after it.
    t->lastStatus = 0;
    t->lastReason.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      const auto sp2 = rest.find(' ');
      // Copied because strtol needs a terminated string. "HTTP/1.1 404 Not Found" gives 404 and
      // "Not Found"; "HTTP/2 200" leaves the reason empty.
      std::string code(rest.substr(0, sp2));
      t->lastStatus = std::strtol(code.c_str(), nullptr, 10);
      if (sp2 != std::string_view::npos) t->lastReason = std::string(rest.substr(sp2 + 1));
    }
  }
  return len;
}

bool announceStatus(Transfer* t, CURL* h) {
  // A later call returns true even after a refusal; send() learns of the refusal from the result
  // code and sinkAborted.
  if (t->statusSeen) return true;
  t->statusSeen = true;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  t->resp.status = code;
  std::string reason = code == t->lastStatus ? t->lastReason : std::string();
  if (reason.empty()) {
    t->resp.statusText = standardStatusText(code);
  } else {
    t->resp.statusText = fmt::format("{} {}", code, reason);
  }
  if (t->req->onStatus && !t->req->onStatus(code)) {
    t->sinkAborted = true;
    return false;
  }
  return true;
}

struct WriteCtx {
  Transfer* t;
  CURL* h;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<WriteCtx*>(user);
  Transfer* t = ctx->t;
  const size_t len = size * n;
  if (!announceStatus(t, ctx->h)) return CURL_WRITEFUNC_ERROR;
  const size_t max = t->req->maxBody;
  // With maxBody 10 and 8 bytes already taken, a chunk of 5 gives take = 2. bodyBytes does not
  // pass max, so the subtraction cannot wrap.
  const size_t take = max == 0 ? len : std::min(len, max - t->bodyBytes);
  t->bodyBytes += take;
  if (t->req->onBody) {
    if (!t->req->onBody(std::string_view(data, take))) {
      t->sinkAborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->resp.body.append(data, take);
  }
  // Reached after the part within the bound was delivered; a body of exactly maxBody bytes passes.
  if (take < len) {
    t->resp.tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->keepGoing && !t->req->keepGoing()) {
    t->sinkAborted = true;
    // A non-zero return makes libcurl end the transfer.
    return 1;
  }
  return 0;
}

}  // namespace

std::string standardStatusText(long status) {
  const char* text = "";
  switch (status) {
    case 200: text = "OK"; break;
    case 201: text = "Created"; break;
    case 202: text = "Accepted"; break;
    case 204: text = "No Content"; break;
    case 206: text = "Partial Content"; break;
    case 301: text = "Moved Permanently"; break;
    case 302: text = "Found"; break;
    case 303: text = "See Other"; break;
    case 304: text = "Not Modified"; break;
    case 307: text = "Temporary Redirect"; break;
    case 308: text = "Permanent Redirect"; break;
    case 400: text = "Bad Request"; break;
    case 401: text = "Unauthorized"; break;
    case 403: text = "Forbidden"; break;
    case 404: text = "Not Found"; break;
    case 405: text = "Method Not Allowed"; break;
    case 409: text = "Conflict"; break;
    case 410: text = "Gone"; break;
    case 429: text = "Too Many Requests"; break;
    case 500: text = "Internal Server Error"; break;
    case 501: text = "Not Implemented"; break;
    case 502: text = "Bad Gateway"; break;
    case 503: text = "Service Unavailable"; break;
    case 504: text = "Gateway Timeout"; break;
    default: break;
  }
  // A code outside the table gives the bare number: 299 becomes "299".
  if (*text == '\0') return fmt::format("{}", status);
  return fmt::format("{} {}", status, text);
}

Result<Response> send(const Request& req) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return Error::make(fmt::format("{} \"{}\": cannot create HTTP client", req.method, req.url));
  CURL* h = handle.get();
  Transfer t{&req, {}, false, false, 0, 0, {}};
  WriteCtx ctx{&t, h};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headerList = nullptr;
  for (const auto& [name, value] : req.headers) {
    headerList = curl_slist_append(headerList, fmt::format("{}: {}", name, value).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headersGuard(headerList, &curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.minBytesPerSecond > 0 && req.minRateWindow.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, req.minBytesPerSecond);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.minRateWindow.count()));
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (headerList != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);
  if (req.keepGoing) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
#ifdef ORV_TEST_HOOKS
  // Test builds only: the tests' own authority replaces the system's. A
  // shipped program must not let its environment choose whom it trusts.
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
#endif
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (code == 0 && !t.statusSeen) {
    if (rc == CURLE_OK) return Error::make(fmt::format("{} \"{}\": no response", req.method, req.url));
    return Error::make(fmt::format("{} \"{}\": {}", req.method, req.url, why));
  }
  if (!announceStatus(&t, h) && rc == CURLE_OK) {
    t.resp.bodyError = Error::make("aborted by caller");
  }
  if (rc != CURLE_OK) {
    t.resp.bodyError = Error::make(t.sinkAborted ? std::string("aborted by caller")
                                   : t.resp.tooLarge ? fmt::format("document larger than {} bytes", req.maxBody)
                                                 : why);
  }
  return std::move(t.resp);
}

}  // namespace orv::http
