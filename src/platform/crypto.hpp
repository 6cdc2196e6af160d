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

// Fills `buf` with cryptographically random bytes.
Error randomBytes(void* buf, size_t n);

}  // namespace orv::platform
