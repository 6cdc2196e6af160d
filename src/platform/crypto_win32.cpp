/*
 * Windows CNG implementation of the same functions. Sha256 keeps a provider and a hash handle for
 * its lifetime, fed by update and finished by hexDigest; sha256Raw opens and closes its own pair
 * for each call and hands constantTimeEqual the bare digest bytes.
 */
#include <windows.h>
#include <bcrypt.h>

#include <fmt/format.h>

#include "platform/crypto.hpp"

namespace orv::platform {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  Impl() {
    BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  }
  ~Impl() {
    // The hash was created from the provider, so it is destroyed before the provider is closed.
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  // BCryptHashData takes a non-const pointer but only reads the input, so the cast changes nothing
  // in the caller's data.
  BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                 static_cast<ULONG>(data.size()), 0);
}

std::string Sha256::hexDigest() {
  unsigned char md[32];
  // The hash object isn't created as reusable, so after this call it takes no more data.
  BCryptFinishHash(impl_->hash, md, sizeof md, 0);
  std::string out;
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

namespace {
void sha256Raw(std::string_view data, unsigned char out[32]) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
  BCryptFinishHash(hash, out, 32, 0);
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
}
}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char da[32], db[32];
  sha256Raw(a, da);
  sha256Raw(b, db);
  // Every byte is looked at whatever the earlier ones were.
  volatile unsigned char diff = 0;
  // XOR gives 0 only for equal bytes, and OR keeps any bit once set: 0x41 against 0x43 leaves 0x02
  // in diff to the end.
  for (int i = 0; i < 32; ++i) diff = static_cast<unsigned char>(diff | (da[i] ^ db[i]));
  return diff == 0 && a.size() == b.size();
}

Error randomBytes(void* buf, size_t n) {
  // A null algorithm handle is allowed only together with the system-preferred flag. Success is
  // status 0.
  if (BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return Error::make("crypto/rand: random source failed");
  }
  return {};
}

}  // namespace orv::platform
