#pragma once
// Detached Ed25519 signatures in the minisign format, so that release
// engineers and tests make and check them with the standard `minisign` tool
// as well as with orv-sign.
//
// A signature file is four lines:
//   untrusted comment: <free text, not covered by any signature>
//   base64(algorithm "Ed" or "ED" | key id (8) | signature (64))
//   trusted comment: <text>
//   base64(global signature (64))
// "Ed" signs the document itself, "ED" its BLAKE2b-512 digest (minisign's
// default since 0.10); the global signature covers the signature bytes
// followed by the trusted comment, so the comment cannot be swapped.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace orv::signature {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<uint8_t, 32> key{};
};

struct SecretKey {
  KeyId id{};
  std::array<uint8_t, 64> key{};  // seed followed by the public key, as libsodium keeps it
};

struct Signature {
  bool prehashed = true;  // "ED": the document's BLAKE2b-512 digest is signed
  KeyId keyId{};
  std::array<uint8_t, 64> sig{};
  std::string trustedComment;  // without its "trusted comment: " label
  std::array<uint8_t, 64> globalSig{};
};

// Causes of refusals, recognisable through wrapping.
const Error& errMalformed();      // not a key or signature in this format
const Error& errUnknownKey();     // signed by a key that is not trusted
const Error& errBadSignature();   // the document or its trusted comment was changed
const Error& errEncryptedKey();   // a password-protected secret key (not supported)

// "A1B2C3D4E5F60718", as minisign prints key ids.
std::string keyIdText(const KeyId& id);

// One public key: a key file's text (an optional "untrusted comment:" line,
// then the key line) or the key line alone.
Result<PublicKey> parsePublicKey(std::string_view text);
// Every key of a key list: key lines, each optionally after its comment
// line; blank lines and lines starting with '#' are skipped. A line that is
// neither fails the whole list, so a damaged file is noticed rather than
// half used.
Result<std::vector<PublicKey>> parsePublicKeys(std::string_view text);
Result<Signature> parseSignature(std::string_view text);
// An unencrypted secret key file (what orv-sign writes, or `minisign -G -W`).
Result<SecretKey> parseSecretKey(std::string_view text);

// Checks `sig` over `document` against the trusted keys: nothing when the
// key is trusted and both signatures hold.
Error verify(const Signature& sig, std::string_view document, const std::vector<PublicKey>& trusted);

struct KeyPair {
  PublicKey publicKey;
  SecretKey secretKey;
};
KeyPair generateKeyPair();

// File texts, readable by minisign.
std::string formatPublicKey(const PublicKey& key);
std::string formatSecretKey(const SecretKey& key);
// A prehashed ("ED") signature of `document` with `trustedComment`, as a
// signature file's text. The trusted comment must be one line.
Result<std::string> sign(const SecretKey& key, std::string_view document, std::string_view trustedComment);

}  // namespace orv::signature
