// File operations built on each backend's File: temporary names and whole
// writes.
#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"

namespace orv::platform {
namespace {

// Twelve random hexadecimal digits; should the random source fail, a value
// that still differs between calls (the exclusive create catches the rest).
std::string randomSuffix() {
  unsigned char b[6];
  if (randomBytes(b, sizeof b)) {
    static std::atomic<unsigned> counter{0};
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    return fmt::format("{:x}", now ^ (static_cast<unsigned long long>(counter.fetch_add(1)) << 48));
  }
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

const Error& errFileExists() {
  static const Error e = Error::make("file already exists");
  return e;
}

Result<File> File::createTemp(const std::string& dir, std::string_view pattern) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(pattern);
    const std::string rnd = randomSuffix();
    if (const auto star = name.rfind('*'); star != std::string::npos) {
      name.replace(star, 1, rnd);
    } else {
      name += rnd;
    }
    auto f = createNew(dir, name);
    if (f || !f.error().is(errFileExists())) return f;
  }
  return Error::make(fmt::format("createtemp {}: too many attempts", dir));
}

Error writeFile(const std::string& path, std::string_view data, unsigned mode) {
  auto f = File::create(path, mode);
  if (!f) return f.error();
  if (Error e = f->write(data)) return e;
  return f->close();
}

}  // namespace orv::platform
