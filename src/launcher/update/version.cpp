#include "launcher/update/version.hpp"

#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/unicode.hpp"

namespace orv::launcher {
namespace {

std::vector<std::string_view> splitParts(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An optional "+" or "-" and decimal digits only, within the 64-bit range.
bool parseInt64(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return false;
  }
  if (digits.empty()) return false;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, out, 10);
  return ec == std::errc() && ptr == end;
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Reads a libzip entry as a stream, so that the JSON reader takes only as
// much of it as the first value needs.
// Never more than `limit` bytes are unpacked: past it the stream ends and
// tooLarge() is set.
class zipEntryBuf : public std::streambuf {
 public:
  zipEntryBuf(zip_file_t* f, uint64_t limit) : f_(f), left_(limit) {}
  bool failed() const { return failed_; }
  bool tooLarge() const { return tooLarge_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ == 0) {
      // One byte more tells a member of exactly the limit from a larger one.
      char probe = 0;
      if (zip_fread(f_, &probe, 1) > 0) tooLarge_ = true;
      return traits_type::eof();
    }
    const zip_int64_t n = zip_fread(f_, buf_, std::min<uint64_t>(sizeof buf_, left_));
    if (n > 0) left_ -= static_cast<uint64_t>(n);
    if (n <= 0) {
      if (n < 0) failed_ = true;
      return traits_type::eof();
    }
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  zip_file_t* f_;
  uint64_t left_;
  char buf_[4096];
  bool failed_ = false;
  bool tooLarge_ = false;
};

std::string zipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

}  // namespace

int compareVersionPart(std::string_view left, std::string_view right) {
  const std::string_view l = trimSpace(left);
  const std::string_view r = trimSpace(right);
  int64_t ln = 0;
  int64_t rn = 0;
  if (parseInt64(l, ln) && parseInt64(r, rn)) {
    return ln < rn ? -1 : (ln > rn ? 1 : 0);
  }
  // std::string compares bytes as unsigned values: UTF-8 byte order.
  return sign(platform::toLowerUnicode(l).compare(platform::toLowerUnicode(r)));
}

int compareVersionStrings(std::string_view left, std::string_view right) {
  const auto lp = splitParts(trimSpace(left));
  const auto rp = splitParts(trimSpace(right));
  const size_t maxParts = std::max(lp.size(), rp.size());
  for (size_t i = 0; i < maxParts; ++i) {
    const std::string_view leftPart = i < lp.size() ? lp[i] : std::string_view("0");
    const std::string_view rightPart = i < rp.size() ? rp[i] : std::string_view("0");
    if (const int cmp = compareVersionPart(leftPart, rightPart); cmp != 0) return cmp;
  }
  return 0;
}

Result<std::string> readXPIVersion(const std::string& xpiPath) {
  int openErr = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(xpiPath.c_str(), ZIP_RDONLY, &openErr),
                                                         &zip_discard);
  if (!archive) return Error::make(zipErrorText(openErr));

  // The first entry in central-directory order stored exactly as
  // "manifest.json": a manifest in a sub-folder is not the package's own.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  zip_int64_t index = -1;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr && std::string_view(name) == "manifest.json") {
      index = i;
      break;
    }
  }
  if (index < 0) return Error::make("manifest.json not found in xpi");

  // A small package can unpack to gigabytes; Firefox would unpack it all
  // too. The sizes the archive states are checked here, the bytes actually
  // read from the manifest while it is read.
  uint64_t unpacked = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return Error::make(zip_error_strerror(zip_get_error(archive.get())));
    }
    if ((st.valid & ZIP_STAT_SIZE) == 0) continue;
    if (i == index && st.size > kMaxXPIManifestSize) {
      return Error::make(fmt::format("manifest.json larger than {} bytes", kMaxXPIManifestSize));
    }
    unpacked += st.size;
    if (st.size > kMaxXPIUnpackedSize || unpacked > kMaxXPIUnpackedSize) {
      return Error::make(fmt::format("xpi unpacks to more than {} bytes", kMaxXPIUnpackedSize));
    }
  }

  zip_file_t* entry = zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0);
  if (entry == nullptr) return Error::make(zip_error_strerror(zip_get_error(archive.get())));

  std::string version;
  Error decodeErr;
  {
    zipEntryBuf buf(entry, kMaxXPIManifestSize);
    std::istream in(&buf);
    auto value = json::parseObject(in, "manifest");
    if (buf.tooLarge()) {
      decodeErr = Error::make(fmt::format("manifest.json larger than {} bytes", kMaxXPIManifestSize));
    } else if (buf.failed()) {
      decodeErr = Error::make(zip_error_strerror(zip_file_get_error(entry)));
    } else if (!value) {
      decodeErr = value.error();
    } else {
      decodeErr = json::readField(*value, "version", version);
    }
  }
  const int closeRc = zip_fclose(entry);
  if (decodeErr) return decodeErr;
  if (closeRc != 0) return Error::make(zipErrorText(closeRc));

  const std::string_view trimmed = trimSpace(version);
  if (trimmed.empty()) return Error::make("manifest version missing");
  return std::string(trimmed);
}

}  // namespace orv::launcher
