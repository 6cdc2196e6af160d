// The accounts file as it may be found on disk. A document that decodes
// encodes to a file that decodes to the same document; an account id read as
// naming a folder names one directly under the accounts root.
#include <cstdint>
#include <filesystem>
#include <string>

#include "agent/social/store.hpp"
#include "fuzz_check.hpp"

using namespace orv;
using namespace orv::agent::social;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = decodeAccountsDoc(fuzz::asText(data, size));
  if (!doc) return 0;
  const std::string text = encodeAccountsDoc(*doc);
  auto again = decodeAccountsDoc(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->accounts.size() == doc->accounts.size());
  FUZZ_CHECK(encodeAccountsDoc(*again) == text);

  static const AccountStore store("/data");
  const std::filesystem::path root(store.root);
  for (const SocialAccount& a : doc->accounts) {
    FUZZ_CHECK(a.idNamesFolder == isPlainSegment(a.id));
    if (!a.idNamesFolder) continue;
    const std::filesystem::path dir(store.accountDir(a.id));
    FUZZ_CHECK(dir.parent_path() == root);
    FUZZ_CHECK(dir.filename() == a.id);
  }
  return 0;
}
