#include "launcher/update/download.hpp"

#include <cstdio>
#include <optional>
#include <system_error>

#include "common/text.hpp"

#include <fmt/format.h>
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/filecopy.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace orv::launcher {

const Error errSHA256Mismatch = Error::make("downloaded extension sha256 mismatch");

namespace {

// Body chunks arrive in small pieces; they are gathered up to this size
// before each write so a large bundle file needs few write calls.
constexpr size_t kWriteBatch = 256 * 1024;

// Whether writing `more` bytes into `dir` leaves the reserve free. A disk
// whose free space cannot be read is taken as full.
Error checkFreeSpace(const std::string& dir, uint64_t more, uint64_t reserve) {
  const Result<uint64_t> available = platform::availableSpace(dir);
  if (!available) return available.error();
  if (*available < more || *available - more < reserve) {
    return Error::make(fmt::format("not enough free space in {}: {} bytes free, {} more would leave less than {}",
                                   dir, *available, more, reserve));
  }
  return {};
}

}  // namespace

size_t FirstValueScanner::feed(std::string_view more) {
  const size_t base = seen_;
  seen_ += more.size();
  if (done_) return end_;
  if (scalar_) return std::string_view::npos;
  for (size_t i = 0; i < more.size(); ++i) {
    const char c = more[i];
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      started_ = true;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        inString_ = true;
      } else {
        // A number or a literal ends only with the text.
        scalar_ = true;
        return std::string_view::npos;
      }
      continue;
    }
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      if (inString_ || depth_ > 0) continue;
    } else if (c == '"') {
      inString_ = true;
      continue;
    } else if (c == '{' || c == '[') {
      ++depth_;
      continue;
    } else if (c == '}' || c == ']') {
      if (--depth_ > 0) continue;
    } else {
      continue;
    }
    done_ = true;
    end_ = base + i + 1;
    return end_;
  }
  return std::string_view::npos;
}

Result<http::Response> HttpClient::getDocument(const std::string& url) const {
  std::string body;
  FirstValueScanner scanner;
  bool complete = false;
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  req.maxBody = kMaxDocumentSize;
  req.keepGoing = keepGoing;
  req.onBody = [&](std::string_view chunk) {
    body.append(chunk);
    if (const size_t end = scanner.feed(chunk); end != std::string_view::npos) {
      // The first value is whole: nothing after it is wanted.
      body.resize(end);
      complete = true;
      return false;
    }
    return true;
  };
  auto resp = http::send(req);
  if (!resp) return resp;
  resp->body = std::move(body);
  if (complete) resp->bodyError = {};
  return resp;
}

std::string updateURLFromEnv(const char* name, std::string fallback) {
  const std::string value = platform::getEnv(name);
  const std::string_view trimmed = trimSpace(value);
  return trimmed.empty() ? fallback : std::string(trimmed);
}

void removeQuietly(const std::string& path) {
  if (path.empty()) return;
  (void)platform::removePath(path);
}

Result<int> removeDownloadLeftovers(const std::string& dir) {
  return platform::removeFilesWhere(dir, [](std::string_view name) { return name.find(kDownloadInfix) != name.npos; });
}

DownloadResult downloadToTemp(const HttpClient& client, const std::string& url, const std::string& dir,
                              const std::string& pattern, uint64_t maxBytes) {
  DownloadResult out;
  std::optional<platform::File> file;
  std::string tmpPath;
  Error createErr;
  Error writeErr;
  platform::Sha256 digest;
  std::string batch;
  uint64_t received = 0;

  auto flush = [&]() -> bool {
    if (batch.empty()) return true;
    writeErr = checkFreeSpace(dir, batch.size(), client.spaceReserve);
    if (!writeErr) writeErr = file->write(batch);
    batch.clear();
    return !writeErr;
  };

  http::Request req;
  req.url = url;
  req.timeout = client.timeout;
  req.keepGoing = client.keepGoing;
  req.onStatus = [&](long status) {
    if (status != 200) return false;
    // A name with a NUL in it would name some other file to the OS.
    if (pattern.find('\0') != std::string::npos || dir.find('\0') != std::string::npos) {
      createErr = Error::make("invalid argument");
      return false;
    }
    if (Error e = checkFreeSpace(dir, 0, client.spaceReserve)) {
      createErr = e;
      return false;
    }
    auto f = platform::File::createTemp(dir, pattern);
    if (!f) {
      createErr = f.error();
      return false;
    }
    tmpPath = f->path();
    file.emplace(std::move(f.value()));
    batch.reserve(kWriteBatch);
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    received += chunk.size();
    if (received > maxBytes) {
      writeErr = Error::make(fmt::format("download larger than {} bytes", maxBytes));
      return false;
    }
    digest.update(chunk);
    batch.append(chunk);
    if (batch.size() >= kWriteBatch) return flush();
    return true;
  };

  auto resp = http::send(req);
  auto fail = [&](DownloadStep step, Error err) {
    if (file) (void)file->close();
    removeQuietly(tmpPath);
    out.step = step;
    out.err = std::move(err);
    return out;
  };
  if (!resp) return fail(DownloadStep::request, resp.error());
  if (resp->status != 200) {
    out.statusText = resp->statusText;
    return fail(DownloadStep::status, {});
  }
  if (client.keepGoing && !client.keepGoing()) {
    return fail(DownloadStep::write, Error::make("stopped: the launcher is ending"));
  }
  if (createErr) return fail(DownloadStep::createTemp, createErr);
  if (writeErr) return fail(DownloadStep::write, writeErr);
  if (resp->bodyError) return fail(DownloadStep::write, resp->bodyError);
  if (!file) return fail(DownloadStep::createTemp, Error::make("no temporary file was created"));
  if (!flush()) return fail(DownloadStep::write, writeErr);
  if (Error e = file->close()) {
    file.reset();
    return fail(DownloadStep::close, e);
  }
  out.tmpPath = tmpPath;
  out.sha256 = digest.hexDigest();
  return out;
}

}  // namespace orv::launcher
