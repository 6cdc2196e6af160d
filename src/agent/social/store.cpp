// The account store: the accounts file, identifiers and port pairs.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <set>
#include <type_traits>
#include <variant>

#include "agent/social/store.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/filecopy.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace orv::agent::social {
using platform::joinPath;

namespace {

// How many times a clashing identifier is drawn again before giving up.
constexpr int kIDAttempts = 16;

// The account's fields in the order the accounts file and the API write
// them: its JSON key, its member, and whether create and update requests set
// it. Stored files and the extension rely on both the keys and the order.
using AccountMember = std::variant<std::string SocialAccount::*, std::optional<std::vector<std::string>> SocialAccount::*,
                                   int SocialAccount::*, int64_t SocialAccount::*>;
// The member pointer sits in a variant, so one table can hold fields of different types;
// std::visit restores the type at each use.
struct AccountField {
  const char* key;
  AccountMember member;
  bool editable;
};
// Reading, writing and applyTo all loop over this table, so a stored member missing here would be
// lost on the next save. idNamesFolder is left out because readAccount works it out again. A
// request that carries a key marked false, such as agentPort, is not refused for it; the key is
// skipped.
const AccountField kAccountFields[] = {
    {"id", &SocialAccount::id, false},
    {"platform", &SocialAccount::platform, true},
    {"displayName", &SocialAccount::displayName, true},
    {"loginName", &SocialAccount::loginName, true},
    {"defaultUrl", &SocialAccount::defaultUrl, true},
    {"cloudOrderNo", &SocialAccount::cloudOrderNo, true},
    {"serviceName", &SocialAccount::serviceName, true},
    {"timezone", &SocialAccount::timezone, true},
    {"languages", &SocialAccount::languages, true},
    {"agentPort", &SocialAccount::agentPort, false},
    {"socksPort", &SocialAccount::socksPort, false},
    {"owner", &SocialAccount::owner, true},
    {"note", &SocialAccount::note, true},
    {"lastOpenedAt", &SocialAccount::lastOpenedAt, false},
    {"createdAt", &SocialAccount::createdAt, false},
    {"updatedAt", &SocialAccount::updatedAt, false},
};

// Serves the string and integer members. For the optional list, overload resolution prefers the
// plain function below to this template.
template <typename T>
Error readValue(const json::Value& obj, const char* key, T& out) {
  return json::readField(obj, key, out);
}

// A list member that may be absent or null (both read as no list).
Error readValue(const json::Value& obj, const char* key, std::optional<std::vector<std::string>>& out) {
  const json::Value* m = json::findMember(obj, key);
  if (m == nullptr || m->is_null()) {
    out.reset();
    return {};
  }
  // Decoded into a local list first, so a list that does not decode leaves `out` as it was.
  std::vector<std::string> list;
  if (Error e = json::readField(obj, key, list)) return e;
  out = std::move(list);
  return {};
}

// Reads the fields of `v` (only the editable ones when `editableOnly`) into
// `a`, in table order: the first that does not decode is the error.
Error readFields(const json::Value& v, bool editableOnly, SocialAccount& a) {
  // Fields ahead of the failing one have already been written to `a`, so a caller must drop the
  // record on an error.
  for (const AccountField& f : kAccountFields) {
    if (editableOnly && !f.editable) continue;
    if (Error e = std::visit([&](auto member) { return readValue(v, f.key, a.*member); }, f.member)) return e;
  }
  return {};
}

// A null entry that expectObject lets through keeps the default values, and its empty id then
// leaves idNamesFolder false.
Result<SocialAccount> readAccount(const json::Value& v) {
  SocialAccount a;
  if (Error e = json::expectObject(v, "socialAccount")) return e;
  if (!v.is_null()) {
    if (Error e = readFields(v, false, a)) return e;
  }
  // An unusable id such as ".." is only flagged, not reported as an error, so one such record does
  // not make the whole file unreadable.
  a.idNamesFolder = isPlainSegment(a.id);
  return a;
}

}  // namespace

// Backslash and colon are refused on every platform, so "a\b" and "C:" fail everywhere while
// "acc_1" passes. A NUL would end the path early in a C-string system call.
bool isPlainSegment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

// Blanks count as content here: " " is returned as it is, untrimmed.
std::string firstNonEmpty(std::initializer_list<std::string_view> vals) {
  for (const auto v : vals) {
    if (!v.empty()) return std::string(v);
  }
  return {};
}

// Every editable field is overwritten, also by an empty one. A field the request left out
// therefore clears the value in `acc`, while the id, ports and times stay untouched.
void SocialAccountInput::applyTo(SocialAccount& acc) const {
  for (const AccountField& f : kAccountFields) {
    if (!f.editable) continue;
    std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<std::decay_t<decltype(acc.*member)>, std::string>) {
            acc.*member = std::string(trimSpace(values.*member));
          } else {
            acc.*member = values.*member;
          }
        },
        f.member);
  }
}

json::Ordered toJson(const SocialAccount& a) {
  json::Ordered o = json::Ordered::object();
  for (const AccountField& f : kAccountFields) {
    std::visit(
        [&](auto member) {
          const auto& value = a.*member;
          // An optional has no direct JSON form here, so it is unpacked by hand. This keeps a list
          // never supplied (null) apart from an empty one ([]).
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<std::vector<std::string>>>) {
            o[f.key] = value ? json::Ordered(*value) : json::Ordered(nullptr);
          } else {
            o[f.key] = value;
          }
        },
        f.member);
  }
  return o;
}

json::Ordered toJson(const SocialAccountsDoc& d) {
  json::Ordered accounts = json::Ordered::array();
  for (const auto& a : d.accounts) accounts.push_back(toJson(a));
  json::Ordered o = json::Ordered::object();
  // The version goes out as it was read, so a load and save does not change it.
  o["version"] = d.version;
  o["accounts"] = std::move(accounts);
  return o;
}

std::string encodeAccountsDoc(const SocialAccountsDoc& d) { return json::dump(toJson(d), 2); }

// One record that does not decode fails the whole document. A shortened list would be dangerous to
// return, since the next save would write it back without the missing accounts.
Result<SocialAccountsDoc> decodeAccountsDoc(std::string_view text) {
  SocialAccountsDoc doc;
  auto v = json::parseObject(text, "socialAccountsDoc");
  if (!v) return v.error();
  if (Error e = json::readField(*v, "version", doc.version)) return e;
  // A missing or null list means no accounts; any other type that is not an array is an error.
  if (const json::Value* list = json::findMember(*v, "accounts"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      return Error::make("json: cannot unmarshal " + std::string(list->type_name()) +
                         " into field \"accounts\" of type []socialAccount");
    }
    doc.accounts.clear();
    for (const auto& item : *list) {
      auto a = readAccount(item);
      if (!a) return a.error();
      doc.accounts.push_back(std::move(a).value());
    }
  }
  return doc;
}

Result<SocialAccountInput> decodeAccountInput(std::string_view body) {
  auto v = json::parseObject(body, "socialAccountInput");
  if (!v) return v.error();
  return accountInputFrom(*v);
}

Result<SocialAccountInput> accountInputFrom(const json::Value& v) {
  SocialAccountInput in;
  if (Error e = json::expectObject(v, "socialAccountInput")) return e;
  // Null gives an empty input, which createRefusal then turns down for its empty display name.
  if (v.is_null()) return in;
  if (Error e = readFields(v, true, in.values)) return e;
  return in;
}

// Tests the trimmed text because applyTo stores it trimmed: a name of blanks only would be saved
// as empty.
std::string createRefusal(const SocialAccountInput& in) {
  if (trimSpace(in.values.displayName).empty()) return "显示名称不能为空";
  if (trimSpace(in.values.cloudOrderNo).empty()) return "请先绑定一个云服务出口";
  return {};
}

std::string formatAccountID(int64_t nowMillis, const unsigned char rnd[4]) {
  const std::time_t secs = static_cast<std::time_t>(nowMillis / 1000);
  // Two digits per byte keep the leading zeros, so the bytes 0a ff 00 1b give "0aff001b". The date
  // is in local time and can differ from the UTC date.
  return fmt::format("acc_{:%Y%m%d}_{:02x}{:02x}{:02x}{:02x}", fmt::localtime(secs), rnd[0], rnd[1], rnd[2], rnd[3]);
}

AccountStore::AccountStore(const std::string& dataDir)
    : file(joinPath(dataDir, kAccountsFileName)), root(joinPath(dataDir, "social")) {
  ops.randomFill = [](void* buf, size_t n) { return platform::randomBytes(buf, n); };
  ops.nowMillis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

// Although const, this updates the cached text and document, so even a caller that only reads
// needs the owner's lock.
Result<SocialAccountsDoc> AccountStore::load() const {
  auto content = platform::readFile(file);
  if (!content) {
    // Only a file that is not there at all is an empty store; anything else
    // (permissions, a folder in its place) is reported as it is.
    if (platform::pathMissing(file)) return SocialAccountsDoc{};
    return content.error();
  }
  // cachedDoc_ is tested first because cachedText_ is empty until something is decoded and would
  // then match an empty file. The caller gets a copy, so its edits do not reach the cache.
  if (cachedDoc_ && *content == cachedText_) return *cachedDoc_;
  auto doc = decodeAccountsDoc(*content);
  if (!doc) {
    return Error::withCause(fmt::format("解析 {} 失败: {}", platform::fileName(file), doc.error().message()),
                            doc.error());
  }
  // Text and document are replaced together and only after a successful decode, so a broken file
  // leaves the earlier pair still matching each other.
  cachedText_ = std::move(content).value();
  cachedDoc_ = *doc;
  return doc;
}

Error AccountStore::save(const SocialAccountsDoc& doc) const {
  const std::string data = encodeAccountsDoc(doc);
  const std::string dir = platform::parentPath(file);
  if (!dir.empty()) {
    if (Error e = platform::makeDirs(dir, 0755)) return e;
  }
  // Replaced whole through a temporary file, so a crash or a full disk never
  // leaves a truncated store behind.
  // The next load decodes what is on disk, as it was written.
  cachedDoc_.reset();
  // Dropped before the write, so a write that fails leaves no cached document either.
  cachedText_.clear();
  return platform::writeFileAtomic(file, data, 0600);
}

// A failure is only logged and does not reach the caller.
void AccountStore::removeStaleTempFiles() const {
  auto removed = platform::removeAtomicWriteLeftovers(file);
  if (!removed) {
    logf("social: removing stale temporary files of {} failed: {}", file, removed.error().message());
  } else if (*removed > 0) {
    logf("social: removed {} stale temporary files of {}", *removed, file);
  }
}

// For example, with only 12080 and 12081 taken by an account, the next pair tried is 12090 and
// 12091; the last possible pair is 14070 and 14071.
Result<std::pair<int, int>> allocatePorts(const SocialAccountsDoc& doc, const std::function<bool(int port)>& portFree) {
  std::set<int> used;
  for (const auto& a : doc.accounts) {
    // Ports of all stored accounts count as used, whether or not their environment is running. A
    // closed one has nothing listening, so portFree alone would hand its pair out again.
    used.insert(a.socksPort);
    used.insert(a.agentPort);
  }
  for (int i = 0; i < kPortPairs; ++i) {
    const int socks = kPortBase + kPortStep * i;
    const int agentPort = socks + 1;
    if (used.count(socks) != 0 || used.count(agentPort) != 0) continue;
    // Nothing is reserved here: the pair is held only once an account with it is in the stored
    // document.
    if (portFree(socks) && portFree(agentPort)) return std::make_pair(socks, agentPort);
  }
  return Error::make("没有可分配的本地端口段");
}

std::string AccountStore::newAccountID(int64_t now) const {
  unsigned char rnd[4] = {0, 0, 0, 0};
  // A failing source leaves zeros; the caller draws again on a clash.
  if (ops.randomFill) (void)ops.randomFill(rnd, sizeof rnd);
  return formatAccountID(now, rnd);
}

Result<SocialAccount> AccountStore::addAccount(SocialAccountsDoc& doc, const SocialAccountInput& in,
                                               const std::function<bool(int port)>& portFree, int64_t now) const {
  // The steps that can return an error, ports and identifier, come before the document is touched.
  auto ports = allocatePorts(doc, portFree);
  if (!ports) return ports.error();
  // An identifier that is already stored is drawn again: two accounts with
  // one id would share a folder and be deleted together.
  std::string id;
  // A random source that keeps failing gives the same zeros on each draw. The first account of
  // that day gets an id ending in 00000000, and the next uses up all 16 draws and is refused.
  for (int attempt = 0; attempt < kIDAttempts && id.empty(); ++attempt) {
    std::string candidate = newAccountID(now);
    if (findAccount(doc, candidate) == nullptr) id = std::move(candidate);
  }
  if (id.empty()) return Error::make("无法生成唯一的账号标识");

  SocialAccount acc;
  acc.id = id;
  acc.socksPort = ports->first;
  acc.agentPort = ports->second;
  acc.createdAt = now;
  acc.updatedAt = now;
  acc.lastOpenedAt = 0;
  // The table keeps the id, ports and times out of applyTo, so the input cannot replace the values
  // set above.
  in.applyTo(acc);
  doc.accounts.push_back(acc);
  return acc;
}

// The pointer leads into the vector, so adding or removing an account can invalidate it. If a
// hand-edited file holds an id twice, the first one is found.
SocialAccount* findAccount(SocialAccountsDoc& doc, const std::string& id) {
  for (auto& a : doc.accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::string AccountStore::dataDir() const { return platform::parentPath(file); }
// The id is joined unchecked, and ".." would lead out of the accounts root. Callers must make sure
// idNamesFolder holds before using this path or the two built on it.
std::string AccountStore::accountDir(const std::string& id) const { return joinPath(root, id); }
std::string AccountStore::profileDir(const std::string& id) const { return joinPath(accountDir(id), "profile"); }
std::string AccountStore::hyConfPath(const std::string& id) const { return joinPath(accountDir(id), "hysteria.yaml"); }

}  // namespace orv::agent::social
