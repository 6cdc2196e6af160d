// Signature files and key lists, as they arrive beside an update document or
// in the program folder. Whatever parses must format back to what it read
// (keys) and never verify under a key it was not made with.
#include <cstdint>
#include <string>

#include "common/signature.hpp"
#include "fuzz_check.hpp"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  static const signature::KeyPair pair = signature::generateKeyPair();

  if (auto sig = signature::parseSignature(text); sig.ok()) {
    FUZZ_CHECK(sig->trustedComment.find('\n') == std::string::npos);
    // Our own key did not make it (its global signature would need the key).
    FUZZ_CHECK(signature::verify(*sig, text, {pair.publicKey}));
  } else {
    FUZZ_CHECK(sig.error().is(signature::errMalformed()));
  }
  if (auto keys = signature::parsePublicKeys(text); keys.ok()) {
    for (const auto& key : *keys) {
      auto again = signature::parsePublicKey(signature::formatPublicKey(key));
      FUZZ_CHECK(again.ok() && again->id == key.id && again->key == key.key);
    }
  }
  if (auto key = signature::parseSecretKey(text); key.ok()) {
    auto again = signature::parseSecretKey(signature::formatSecretKey(*key));
    FUZZ_CHECK(again.ok() && again->key == key->key);
  }
  return 0;
}
