#pragma once
// SHA-256 and a cryptographic random source.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orv::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Lower-case hexadecimal digest; ends the computation.
  std::string hexDigest();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::string_view data);

// Whether a and b hold the same bytes, in time that depends on neither
// their contents nor their lengths (both are hashed first), so a peer
// guessing a credential learns nothing from how long the answer takes.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Fills `buf` with cryptographically random bytes.
Error randomBytes(void* buf, size_t n);

}  // namespace orv::platform
