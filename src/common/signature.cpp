/*
 * Reads, writes, creates and checks minisign keys and signatures with libsodium's Ed25519 and
 * BLAKE2b. Key and signature texts are split into lines, decoded from base64 to an exact size and
 * cut into fields at fixed offsets; the formatting functions lay out the same fields in reverse.
 * sign() makes one signature for the document and one for the trusted comment, and verify() checks
 * both with the trusted key whose id the signature names. Parse failures carry a shared sentinel,
 * which callers recognise through Error::is.
 */
#include "common/signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace orv::signature {
namespace {

constexpr std::string_view kUntrustedLabel = "untrusted comment: ";
constexpr std::string_view kTrustedLabel = "trusted comment: ";
// minisign's own bound on a comment line.
constexpr size_t kMaxCommentLength = 1024;
// Algorithm tag, key id and Ed25519 public key: 42 bytes, or 56 base64 characters.
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
// Algorithm tag, key id and Ed25519 signature: 74 bytes, or 100 base64 characters with padding.
constexpr size_t kSignatureBytes = 2 + 8 + 64;
// Tags for the signature, key-derivation and checksum algorithms, then salt, two limits, key id,
// secret key and checksum: 158 bytes.
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;

bool sodiumReady() {
  // sodium_init is safe to call from several threads and more than once.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The text becomes "<what>: not a minisign key or signature", and the error still matches
// errMalformed().
Error malformed(std::string_view what) { return Error::wrap(std::string(what), errMalformed()); }

// The lines of a text without their line ends ("\n" or "\r\n").
std::vector<std::string_view> splitLines(std::string_view text) {
  // The views point into the caller's text. A final line end adds no empty line: "a\n" gives one
  // line, "a\n\n" gives two.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Strict base64 (standard alphabet, padding required): nothing when `in` is
// not exactly `size` bytes of it.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view in, size_t size) {
  if (!sodiumReady()) return std::nullopt;
  // The spare bytes let a slightly longer input decode and then fail the length check; a much
  // longer one fails inside libsodium for lack of room.
  std::vector<uint8_t> out(size + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Because `end` is passed, libsodium can stop at a foreign character and still report success;
  // comparing `end` with the end of the input refuses trailing text.
  if (sodium_base642bin(out.data(), out.size(), in.data(), in.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != in.data() + in.size() || len != size) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string encodeBase64(const uint8_t* data, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  // The computed length includes a terminating zero byte, which is dropped here.
  out.resize(std::strlen(out.c_str()));
  return out;
}

template <size_t N>
void take(std::array<uint8_t, N>& dst, const std::vector<uint8_t>& src, size_t at) {
  // Does no bounds check: callers rely on decodeBase64 having returned exactly the size they asked
  // for.
  std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(at), N, dst.begin());
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The key line of a key or key-file text: the comment line, when present,
// is skipped.
Result<std::vector<uint8_t>> keyLine(std::string_view text, size_t size, std::string_view what) {
  std::vector<std::string_view> lines = splitLines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t at = 0;
  if (!lines.empty() && startsWith(lines[0], kUntrustedLabel)) at = 1;
  // Refuses empty text as well, since 0 lines is not 1, and a comment line without a key after it.
  if (lines.size() != at + 1) return malformed(fmt::format("{}: expected one key line", what));
  auto bytes = decodeBase64(lines[at], size);
  if (!bytes) return malformed(fmt::format("{}: not a base64 key of {} bytes", what, size));
  return std::move(*bytes);
}

Result<PublicKey> publicKeyFromBytes(const std::vector<uint8_t>& b) {
  // The caller must pass kPublicKeyBytes bytes: the tag at 0, the id at 2, the key at 10.
  if (b[0] != 'E' || b[1] != 'd') return malformed("public key: unknown algorithm");
  PublicKey key;
  take(key.id, b, 2);
  take(key.key, b, 10);
  return key;
}

std::array<uint8_t, 64> blake2b512(std::string_view data) {
  std::array<uint8_t, 64> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  return digest;
}

std::array<uint8_t, 32> secretKeyChecksum(const SecretKey& key) {
  // The sum covers tag, id and key in this order, so a changed id is noticed as well as a changed
  // key.
  std::array<uint8_t, 2 + 8 + 64> in{};
  in[0] = 'E';
  in[1] = 'd';
  std::copy(key.id.begin(), key.id.end(), in.begin() + 2);
  std::copy(key.key.begin(), key.key.end(), in.begin() + 10);
  std::array<uint8_t, 32> sum{};
  crypto_generichash(sum.data(), sum.size(), in.data(), in.size(), nullptr, 0);
  return sum;
}

}  // namespace

const Error& errMalformed() {
  // A function-local static gives all callers the same Error node; a fresh one per call would not
  // match in Error::is. The three sentinels below work the same way.
  static const Error e = Error::make("not a minisign key or signature");
  return e;
}
const Error& errUnknownKey() {
  static const Error e = Error::make("signed by a key that is not trusted");
  return e;
}
const Error& errBadSignature() {
  static const Error e = Error::make("signature does not match");
  return e;
}
const Error& errEncryptedKey() {
  static const Error e = Error::make("password-protected secret keys are not supported");
  return e;
}

std::string keyIdText(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  // Id bytes 01 02 03 04 05 06 07 08 are printed as "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<PublicKey> parsePublicKey(std::string_view text) {
  auto bytes = keyLine(text, kPublicKeyBytes, "public key");
  if (!bytes.ok()) return bytes.error();
  return publicKeyFromBytes(*bytes);
}

Result<std::vector<PublicKey>> parsePublicKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  int number = 0;
  for (std::string_view line : splitLines(text)) {
    // Counts skipped lines too, so the number in a message is the line's place in the text.
    ++number;
    if (line.empty() || line[0] == '#' || startsWith(line, kUntrustedLabel)) continue;
    auto bytes = decodeBase64(line, kPublicKeyBytes);
    // One bad line fails the whole list. A list without key lines succeeds and is empty, and
    // verify() then refuses any signature with errUnknownKey().
    if (!bytes) return malformed(fmt::format("key list line {}: not a public key", number));
    auto key = publicKeyFromBytes(*bytes);
    if (!key.ok()) return Error::wrap(fmt::format("key list line {}", number), key.error());
    keys.push_back(*key);
  }
  return keys;
}

Result<Signature> parseSignature(std::string_view text) {
  std::vector<std::string_view> lines = splitLines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return malformed("signature: expected four lines");
  if (!startsWith(lines[0], kUntrustedLabel)) return malformed("signature: no untrusted comment line");
  if (!startsWith(lines[2], kTrustedLabel)) return malformed("signature: no trusted comment line");
  auto sigBytes = decodeBase64(lines[1], kSignatureBytes);
  if (!sigBytes) return malformed("signature: not a base64 signature");
  auto global = decodeBase64(lines[3], 64);
  if (!global) return malformed("signature: not a base64 global signature");
  Signature sig;
  const auto& b = *sigBytes;
  // The second letter tells what was signed: "ED" the BLAKE2b digest of the document, "Ed" the
  // document itself.
  if (b[0] == 'E' && b[1] == 'D') {
    sig.prehashed = true;
  } else if (b[0] == 'E' && b[1] == 'd') {
    sig.prehashed = false;
  } else {
    return malformed("signature: unknown algorithm");
  }
  take(sig.keyId, b, 2);
  take(sig.sig, b, 10);
  // Stored without its label, because the global signature covers just the text after it.
  sig.trustedComment = std::string(lines[2].substr(kTrustedLabel.size()));
  if (sig.trustedComment.size() > kMaxCommentLength) return malformed("signature: trusted comment too long");
  take(sig.globalSig, *global, 0);
  return sig;
}

Result<SecretKey> parseSecretKey(std::string_view text) {
  auto bytes = keyLine(text, kSecretKeyBytes, "secret key");
  if (!bytes.ok()) return bytes.error();
  const auto& b = *bytes;
  if (b[0] != 'E' || b[1] != 'd' || b[4] != 'B' || b[5] != '2') return malformed("secret key: unknown algorithm");
  // Bytes 2 and 3 name the key derivation, and zero means none. Tested before the fields are read,
  // since a password-protected key holds them encrypted.
  if (b[2] != 0 || b[3] != 0) return errEncryptedKey();
  SecretKey key;
  // Skips tags, salt and limits: at is 54, so the id starts at 54, the key at 62 and the checksum
  // at 126, ending at 158.
  const size_t at = 2 + 2 + 2 + 32 + 8 + 8;
  take(key.id, b, at);
  take(key.key, b, at + 8);
  std::array<uint8_t, 32> sum{};
  take(sum, b, at + 8 + 64);
  // minisign leaves the checksum of a key it does not encrypt at zero.
  const bool noChecksum = std::all_of(sum.begin(), sum.end(), [](uint8_t v) { return v == 0; });
  if (!noChecksum && sum != secretKeyChecksum(key)) return malformed("secret key: checksum does not match");
  return key;
}

Error verify(const Signature& sig, std::string_view document, const std::vector<PublicKey>& trusted) {
  if (!sodiumReady()) return Error::make("signature library could not start");
  // The id just selects a key, and the first match is used; whether the signature is genuine is
  // decided by the checks below.
  const auto key = std::find_if(trusted.begin(), trusted.end(), [&](const PublicKey& k) { return k.id == sig.keyId; });
  if (key == trusted.end()) return Error::wrap(fmt::format("key {}", keyIdText(sig.keyId)), errUnknownKey());
  // Declared outside the if, because msg may still point to it when the signature is checked.
  std::array<uint8_t, 64> digest{};
  const unsigned char* msg = reinterpret_cast<const unsigned char*>(document.data());
  size_t msgLen = document.size();
  if (sig.prehashed) {
    digest = blake2b512(document);
    msg = digest.data();
    msgLen = digest.size();
  }
  if (crypto_sign_verify_detached(sig.sig.data(), msg, msgLen, key->key.data()) != 0) {
    return Error::wrap("document", errBadSignature());
  }
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this one signature. sign() joins them in the same order.
  std::string global(sig.sig.begin(), sig.sig.end());
  global += sig.trustedComment;
  if (crypto_sign_verify_detached(sig.globalSig.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key->key.data()) != 0) {
    return Error::wrap("trusted comment", errBadSignature());
  }
  return {};
}

KeyPair generateKeyPair() {
  (void)sodiumReady();
  KeyPair pair;
  randombytes_buf(pair.secretKey.id.data(), pair.secretKey.id.size());
  crypto_sign_keypair(pair.publicKey.key.data(), pair.secretKey.key.data());
  // Both halves share the random id, since verify() finds the public key by it.
  pair.publicKey.id = pair.secretKey.id;
  return pair;
}

std::string formatPublicKey(const PublicKey& key) {
  std::array<uint8_t, kPublicKeyBytes> b{};
  b[0] = 'E';
  b[1] = 'd';
  std::copy(key.id.begin(), key.id.end(), b.begin() + 2);
  std::copy(key.key.begin(), key.key.end(), b.begin() + 10);
  // parsePublicKey reads this text back: it skips the comment line, so the id printed there is for
  // people and the binary id counts.
  return fmt::format("{}minisign public key {}\n{}\n", kUntrustedLabel, keyIdText(key.id),
                     encodeBase64(b.data(), b.size()));
}

std::string formatSecretKey(const SecretKey& key) {
  // Algorithm, no key derivation (unencrypted), BLAKE2b checksum; salt and
  // limits stay zero, as minisign writes them for an unencrypted key.
  std::array<uint8_t, kSecretKeyBytes> b{};
  b[0] = 'E';
  b[1] = 'd';
  b[4] = 'B';
  b[5] = '2';
  const size_t at = 2 + 2 + 2 + 32 + 8 + 8;
  std::copy(key.id.begin(), key.id.end(), b.begin() + at);
  std::copy(key.key.begin(), key.key.end(), b.begin() + at + 8);
  // Written in full, so parseSecretKey compares it; just an all-zero checksum is let through
  // uncompared.
  const auto sum = secretKeyChecksum(key);
  std::copy(sum.begin(), sum.end(), b.begin() + at + 8 + 64);
  std::string text = fmt::format("{}minisign secret key {}\n{}\n", kUntrustedLabel, keyIdText(key.id),
                                 encodeBase64(b.data(), b.size()));
  // Wipes the binary copy; the returned text still carries the secret key in base64 and is the
  // caller's to protect.
  sodium_memzero(b.data(), b.size());
  return text;
}

Result<std::string> sign(const SecretKey& key, std::string_view document, std::string_view trustedComment) {
  if (!sodiumReady()) return Error::make("signature library could not start");
  // A line break in the comment would add a line to the text, and parseSignature accepts exactly
  // four.
  if (trustedComment.find_first_of("\r\n") != std::string_view::npos) {
    return Error::make("trusted comment must be one line");
  }
  // The same bound as in parseSignature, so that a signature made here can be read back.
  if (trustedComment.size() > kMaxCommentLength) return Error::make("trusted comment too long");
  // The digest is signed, not the document, which the tag "ED" below tells verify().
  const auto digest = blake2b512(document);
  std::array<uint8_t, kSignatureBytes> b{};
  b[0] = 'E';
  b[1] = 'D';
  std::copy(key.id.begin(), key.id.end(), b.begin() + 2);
  // Written straight into its place after the tag and id, at offset 10.
  crypto_sign_detached(b.data() + 10, nullptr, digest.data(), digest.size(), key.key.data());
  std::string global(reinterpret_cast<const char*>(b.data() + 10), 64);
  global += trustedComment;
  std::array<uint8_t, 64> globalSig{};
  crypto_sign_detached(globalSig.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                       key.key.data());
  return fmt::format("{}signature from orv-sign secret key\n{}\n{}{}\n{}\n", kUntrustedLabel,
                     encodeBase64(b.data(), b.size()), kTrustedLabel, trustedComment,
                     encodeBase64(globalSig.data(), globalSig.size()));
}

}  // namespace orv::signature
