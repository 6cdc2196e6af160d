/*
 * OpenSSL implementation of the hashing, comparison and random source. Sha256 feeds one digest
 * context through update until hexDigest finalises it, while constantTimeEqual uses the one-shot
 * EVP_Digest because it compares raw digests and needs no hex text.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "platform/crypto.hpp"

namespace orv::platform {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

// Each byte becomes two digits, padded with a zero (10 gives "0a"), so the 32 bytes of SHA-256
// always give 64 characters. Finalising closes the context: no update may follow.
std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr);
  EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr);
  // Equal digests of different inputs are out of reach; the length check
  // only guards against a text longer than the digest colliding by accident.
  return CRYPTO_memcmp(da, db, la) == 0 && a.size() == b.size();
}

Error randomBytes(void* buf, size_t n) {
  // RAND_bytes returns 1 only on success; failure can be 0 or -1, hence the test against 1.
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    return Error::make("crypto/rand: random source failed");
  }
  return {};
}

}  // namespace orv::platform
