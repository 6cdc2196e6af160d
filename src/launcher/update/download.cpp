#include "launcher/update/download.hpp"

#include <cstdio>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/json.hpp"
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

// Builds nothing: the parse only finds where the value ends.
struct NullSax final : nlohmann::json_sax<json::Value> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const json::Value::exception&) override { return false; }
};

// The length of the first JSON value of `text` when it is an object, an
// array or a string that `text` holds whole (what follows it is not looked
// at); nullopt otherwise: cut short, malformed, or a number or a literal,
// which only the end of the text ends.
std::optional<size_t> wholeValueLength(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || (text[start] != '{' && text[start] != '[' && text[start] != '"')) {
    return std::nullopt;
  }
  // The parser reads a stream only as far as the value needs: past an
  // object's, an array's or a string's last character nothing is read, so
  // the stream's position is where the value ends.
  std::istringstream in{std::string(text)};
  NullSax sax;
  if (!json::Value::sax_parse(in, &sax, json::Value::input_format_t::json, /*strict=*/false)) return std::nullopt;
  const auto end = in.tellg();
  if (end < 0) return std::nullopt;
  return static_cast<size_t>(end);
}

}  // namespace

Result<http::Response> HttpClient::getDocument(const std::string& url) const {
  std::string body;
  bool complete = false;
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  req.maxBody = kMaxDocumentSize;
  req.keepGoing = ops.keepGoing;
  req.minBytesPerSecond = minBytesPerSecond;
  req.minRateWindow = minRateWindow;
  req.onBody = [&](std::string_view chunk) {
    body.append(chunk);
    // Only a piece that holds a closing character can make the value whole,
    // so a body sent byte by byte is not parsed again for every byte.
    if (chunk.find_first_of("}]\"") == std::string_view::npos) return true;
    if (const auto end = wholeValueLength(body)) {
      // The first value is whole: nothing after it is wanted.
      body.resize(*end);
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

Result<http::Response> HttpClient::getBody(const std::string& url) const {
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  req.maxBody = kMaxDocumentSize;
  req.keepGoing = ops.keepGoing;
  req.minBytesPerSecond = minBytesPerSecond;
  req.minRateWindow = minRateWindow;
  return http::send(req);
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

namespace {

// A download into a temporary file of its own: the file is created once the
// status is known to be 200, the body is written in batches while its digest
// is computed, and the file is removed when the object goes unless the
// download was committed, so no failure path can leave it behind.
class TempDownload {
 public:
  TempDownload(const HttpClient& client, const std::string& dir, const std::string& pattern, uint64_t maxBytes)
      : client_(client), dir_(dir), pattern_(pattern), maxBytes_(maxBytes) {}
  ~TempDownload() {
    if (file_) (void)file_->close();
    if (!committed_) removeQuietly(path_);
  }
  TempDownload(const TempDownload&) = delete;
  TempDownload& operator=(const TempDownload&) = delete;

  // The status step: whether the body is wanted (a 200 and a file made).
  bool begin(long status) {
    if (status != 200) return false;
    // A name with a NUL in it would name some other file to the OS.
    if (pattern_.find('\0') != std::string::npos || dir_.find('\0') != std::string::npos) {
      createErr_ = Error::make("invalid argument");
      return false;
    }
    if (Error e = checkFreeSpace(dir_, 0, client_.spaceReserve)) {
      createErr_ = e;
      return false;
    }
    auto f = platform::File::createTemp(dir_, pattern_);
    if (!f) {
      createErr_ = f.error();
      return false;
    }
    path_ = f->path();
    file_.emplace(std::move(f.value()));
    batch_.reserve(kWriteBatch);
    return true;
  }

  // One piece of the body: whether to go on.
  bool receive(std::string_view chunk) {
    received_ += chunk.size();
    if (received_ > maxBytes_) {
      writeErr_ = Error::make(fmt::format("download larger than {} bytes", maxBytes_));
      return false;
    }
    digest_.update(chunk);
    batch_.append(chunk);
    if (batch_.size() >= kWriteBatch) return !flush();
    return true;
  }

  // Writes what is gathered; the first write error stays.
  Error flush() {
    if (batch_.empty() || writeErr_) return writeErr_;
    writeErr_ = checkFreeSpace(dir_, batch_.size(), client_.spaceReserve);
    if (!writeErr_) writeErr_ = file_->write(batch_);
    batch_.clear();
    return writeErr_;
  }

  Error close() {
    Error err = file_->close();
    file_.reset();
    return err;
  }

  // The closed file is the caller's from here on.
  std::string commit() {
    committed_ = true;
    return path_;
  }

  bool created() const { return file_.has_value(); }
  const Error& createError() const { return createErr_; }
  const Error& writeError() const { return writeErr_; }
  std::string hexDigest() { return digest_.hexDigest(); }

 private:
  const HttpClient& client_;
  const std::string& dir_;
  const std::string& pattern_;
  const uint64_t maxBytes_;
  std::optional<platform::File> file_;
  std::string path_;
  bool committed_ = false;
  Error createErr_;
  Error writeErr_;
  platform::Sha256 digest_;
  std::string batch_;
  uint64_t received_ = 0;
};

}  // namespace

DownloadResult downloadToTemp(const HttpClient& client, const std::string& url, const std::string& dir,
                              const std::string& pattern, uint64_t maxBytes) {
  TempDownload dl(client, dir, pattern, maxBytes);
  http::Request req;
  req.url = url;
  req.timeout = client.timeout;
  req.keepGoing = client.ops.keepGoing;
  req.minBytesPerSecond = client.minBytesPerSecond;
  req.minRateWindow = client.minRateWindow;
  req.onStatus = [&](long status) { return dl.begin(status); };
  req.onBody = [&](std::string_view chunk) { return dl.receive(chunk); };
  auto resp = http::send(req);

  DownloadResult out;
  auto fail = [&](DownloadStep step, Error err) {
    out.step = step;
    out.err = std::move(err);
    return out;
  };
  if (!resp) return fail(DownloadStep::request, resp.error());
  if (resp->status != 200) {
    out.statusText = resp->statusText;
    return fail(DownloadStep::status, {});
  }
  if (client.ops.keepGoing && !client.ops.keepGoing()) {
    return fail(DownloadStep::write, Error::make("stopped: the launcher is ending"));
  }
  if (dl.createError()) return fail(DownloadStep::createTemp, dl.createError());
  if (dl.writeError()) return fail(DownloadStep::write, dl.writeError());
  if (resp->bodyError) return fail(DownloadStep::write, resp->bodyError);
  if (!dl.created()) return fail(DownloadStep::createTemp, Error::make("no temporary file was created"));
  if (Error e = dl.flush()) return fail(DownloadStep::write, e);
  if (Error e = dl.close()) return fail(DownloadStep::close, e);
  out.tmpPath = dl.commit();
  out.sha256 = dl.hexDigest();
  return out;
}

}  // namespace orv::launcher
