#pragma once
// The account store: the records of the account environments in
// dataDir/social-accounts.json, their JSON forms, identifiers, port pairs and
// folders. Encoding and decoding are pure; the file is replaced atomically.
// The store takes no lock: its owner serialises every read-change-write.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace orv::agent::social {

inline constexpr const char* kAccountsFileName = "social-accounts.json";
inline constexpr int kPortBase = 12080;    // SOCKS5 port of pair 0; its agent port is one above
inline constexpr int kPortStep = 10;
inline constexpr int kPortPairs = 200;

// The stored record of one environment. Its JSON form (keys, order, which
// fields a request may set) is the field table in store.cpp, which reads and
// writes every field.
struct SocialAccount {
  std::string id;
  std::string platform;
  std::string displayName;
  std::string loginName;
  std::string defaultUrl;
  std::string cloudOrderNo;
  std::string serviceName;
  std::string timezone;
  std::optional<std::vector<std::string>> languages;  // null when never supplied
  int agentPort = 0;
  int socksPort = 0;
  std::string owner;
  std::string note;
  int64_t lastOpenedAt = 0;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;

  // Not stored: whether `id` can name the account's folder, decided once
  // when the record is read (a hand-edited file may hold "..", "a/b").
  bool idNamesFolder = true;
};

// The whole accounts file.
struct SocialAccountsDoc {
  int64_t version = 1;
  std::vector<SocialAccount> accounts;
};

// Body of create and update requests: the client-editable fields only, in
// an account record whose other fields stay unset.
struct SocialAccountInput {
  SocialAccount values;

  // Copies the editable fields into `acc`, trimmed except for the languages.
  void applyTo(SocialAccount& acc) const;
};

// JSON forms and parsers (apart from I/O so they can be tested by tables).
json::Ordered toJson(const SocialAccount& a);
json::Ordered toJson(const SocialAccountsDoc& d);
// The indented file content: two spaces, no trailing newline.
std::string encodeAccountsDoc(const SocialAccountsDoc& d);
// Reads `text` over a start document (version 1, no accounts).
Result<SocialAccountsDoc> decodeAccountsDoc(std::string_view text);
Result<SocialAccountInput> decodeAccountInput(std::string_view body);
// The same from a JSON value already read (one account of an import).
Result<SocialAccountInput> accountInputFrom(const json::Value& v);

// What a create request answers for a body that does not decode.
inline constexpr const char* kBadBodyMessage = "请求体不是合法 JSON";
// Why a create request with `in` is refused (the display name first, then
// the order number), or empty when it is not.
std::string createRefusal(const SocialAccountInput& in);

// "acc_" + local date of `nowMillis` (YYYYMMDD) + "_" + 8 hex digits of `rnd`.
std::string formatAccountID(int64_t nowMillis, const unsigned char rnd[4]);
// Whether `id` can name a folder directly under the accounts root: one plain
// path segment, never "." or "..", no separators or drive letters.
bool isPlainSegment(std::string_view id);
std::string firstNonEmpty(std::initializer_list<std::string_view> vals);

SocialAccount* findAccount(SocialAccountsDoc& doc, const std::string& id);

// The first pair {socks, agent} of the port sequence that no stored account
// uses and `portFree` finds free for both ports.
Result<std::pair<int, int>> allocatePorts(const SocialAccountsDoc& doc, const std::function<bool(int port)>& portFree);

class AccountStore {
 public:
  explicit AccountStore(const std::string& dataDir);

  std::string file;  // dataDir/social-accounts.json
  std::string root;  // dataDir/social

  // Replaceable operations, each made with its default.
  struct Ops {
    std::function<Error(void* buf, size_t n)> randomFill;  // cryptographic random source
    std::function<int64_t()> nowMillis;                     // the system clock
  };
  Ops ops;

  // A missing file is an empty store; any other failure is reported. The
  // whole file is read every time (so an edit by hand is seen at once), but
  // it is decoded only when its bytes differ from the last ones decoded: on
  // a large store a request that reads costs a read, a comparison and a
  // copy, not a parse.
  Result<SocialAccountsDoc> load() const;
  // Replaces the file whole (owner-only), creating its folder.
  Error save(const SocialAccountsDoc& doc) const;
  // Removes the temporary files of saves cut short by a forced end of an
  // earlier agent, and logs how many. For the start of the one agent that
  // owns the file, before it saves anything.
  void removeStaleTempFiles() const;
  std::string newAccountID(int64_t nowMillis) const;
  // Appends a new account made from `in` to `doc`: an identifier not yet in
  // `doc`, the first free port pair, created and updated `now`. Nothing is
  // saved; `doc` is unchanged on failure.
  Result<SocialAccount> addAccount(SocialAccountsDoc& doc, const SocialAccountInput& in,
                                   const std::function<bool(int port)>& portFree, int64_t now) const;

  std::string dataDir() const;
  std::string accountDir(const std::string& id) const;
  std::string profileDir(const std::string& id) const;
  std::string hyConfPath(const std::string& id) const;

 private:
  // The file's bytes as last decoded, and their document; a save drops them.
  mutable std::string cachedText_;
  mutable std::optional<SocialAccountsDoc> cachedDoc_;
};

}  // namespace orv::agent::social
