// The account store: the accounts file, identifiers and port pairs.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <set>

#include "agent/social/store.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/filecopy.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace orv::agent::social {
using platform::joinPath;

namespace {

// A list member that may be absent or null (both read as no list).
Result<std::optional<std::vector<std::string>>> readOptionalList(const json::Value& obj, std::string_view key) {
  const json::Value* m = json::findMember(obj, key);
  if (m == nullptr || m->is_null()) return std::optional<std::vector<std::string>>();
  std::vector<std::string> list;
  if (Error e = json::readField(obj, key, list)) return e;
  return std::optional<std::vector<std::string>>(std::move(list));
}

Result<SocialAccount> readAccount(const json::Value& v) {
  SocialAccount a;
  if (Error e = json::expectObject(v, "socialAccount")) return e;
  if (v.is_null()) return a;
  Error e;
  if ((e = json::readField(v, "id", a.id))) return e;
  if ((e = json::readField(v, "platform", a.platform))) return e;
  if ((e = json::readField(v, "displayName", a.displayName))) return e;
  if ((e = json::readField(v, "loginName", a.loginName))) return e;
  if ((e = json::readField(v, "defaultUrl", a.defaultUrl))) return e;
  if ((e = json::readField(v, "cloudOrderNo", a.cloudOrderNo))) return e;
  if ((e = json::readField(v, "serviceName", a.serviceName))) return e;
  if ((e = json::readField(v, "timezone", a.timezone))) return e;
  auto languages = readOptionalList(v, "languages");
  if (!languages) return languages.error();
  a.languages = std::move(languages).value();
  if ((e = json::readField(v, "agentPort", a.agentPort))) return e;
  if ((e = json::readField(v, "socksPort", a.socksPort))) return e;
  if ((e = json::readField(v, "owner", a.owner))) return e;
  if ((e = json::readField(v, "note", a.note))) return e;
  if ((e = json::readField(v, "lastOpenedAt", a.lastOpenedAt))) return e;
  if ((e = json::readField(v, "createdAt", a.createdAt))) return e;
  if ((e = json::readField(v, "updatedAt", a.updatedAt))) return e;
  return a;
}

}  // namespace

std::string trimSpace(std::string_view s) { return std::string(orv::trimSpace(s)); }

bool isPlainSegment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> vals) {
  for (const auto v : vals) {
    if (!v.empty()) return std::string(v);
  }
  return {};
}

void SocialAccountInput::applyTo(SocialAccount& acc) const {
  acc.platform = trimSpace(platform);
  acc.displayName = trimSpace(displayName);
  acc.loginName = trimSpace(loginName);
  acc.defaultUrl = trimSpace(defaultUrl);
  acc.cloudOrderNo = trimSpace(cloudOrderNo);
  acc.serviceName = trimSpace(serviceName);
  acc.timezone = trimSpace(timezone);
  acc.languages = languages;
  acc.owner = trimSpace(owner);
  acc.note = trimSpace(note);
}

json::Ordered toJson(const SocialAccount& a) {
  json::Ordered o = json::Ordered::object();
  o["id"] = a.id;
  o["platform"] = a.platform;
  o["displayName"] = a.displayName;
  o["loginName"] = a.loginName;
  o["defaultUrl"] = a.defaultUrl;
  o["cloudOrderNo"] = a.cloudOrderNo;
  o["serviceName"] = a.serviceName;
  o["timezone"] = a.timezone;
  o["languages"] = a.languages ? json::Ordered(*a.languages) : json::Ordered(nullptr);
  o["agentPort"] = a.agentPort;
  o["socksPort"] = a.socksPort;
  o["owner"] = a.owner;
  o["note"] = a.note;
  o["lastOpenedAt"] = a.lastOpenedAt;
  o["createdAt"] = a.createdAt;
  o["updatedAt"] = a.updatedAt;
  return o;
}

json::Ordered toJson(const SocialAccountsDoc& d) {
  json::Ordered accounts = json::Ordered::array();
  for (const auto& a : d.accounts) accounts.push_back(toJson(a));
  json::Ordered o = json::Ordered::object();
  o["version"] = d.version;
  o["accounts"] = std::move(accounts);
  return o;
}

std::string encodeAccountsDoc(const SocialAccountsDoc& d) { return json::dump(toJson(d), 2); }

Result<SocialAccountsDoc> decodeAccountsDoc(std::string_view text) {
  SocialAccountsDoc doc;
  auto v = json::parseFirst(text);
  if (!v) return v.error();
  if (Error e = json::expectObject(*v, "socialAccountsDoc")) return e;
  if (v->is_null()) return doc;
  if (Error e = json::readField(*v, "version", doc.version)) return e;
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
  SocialAccountInput in;
  auto v = json::parseFirst(body);
  if (!v) return v.error();
  if (Error e = json::expectObject(*v, "socialAccountInput")) return e;
  if (v->is_null()) return in;
  Error e;
  if ((e = json::readField(*v, "platform", in.platform))) return e;
  if ((e = json::readField(*v, "displayName", in.displayName))) return e;
  if ((e = json::readField(*v, "loginName", in.loginName))) return e;
  if ((e = json::readField(*v, "defaultUrl", in.defaultUrl))) return e;
  if ((e = json::readField(*v, "cloudOrderNo", in.cloudOrderNo))) return e;
  if ((e = json::readField(*v, "serviceName", in.serviceName))) return e;
  if ((e = json::readField(*v, "timezone", in.timezone))) return e;
  auto languages = readOptionalList(*v, "languages");
  if (!languages) return languages.error();
  in.languages = std::move(languages).value();
  if ((e = json::readField(*v, "owner", in.owner))) return e;
  if ((e = json::readField(*v, "note", in.note))) return e;
  return in;
}

std::string formatAccountID(int64_t nowMillis, const unsigned char rnd[4]) {
  const std::time_t secs = static_cast<std::time_t>(nowMillis / 1000);
  return fmt::format("acc_{:%Y%m%d}_{:02x}{:02x}{:02x}{:02x}", fmt::localtime(secs), rnd[0], rnd[1], rnd[2], rnd[3]);
}

AccountStore::AccountStore(const std::string& dataDir)
    : file(joinPath(dataDir, kAccountsFileName)), root(joinPath(dataDir, "social")) {
  randomFill = [](void* buf, size_t n) { return platform::randomBytes(buf, n); };
  nowMillis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

Result<SocialAccountsDoc> AccountStore::load() const {
  auto content = platform::readFile(file);
  if (!content) {
    // Only a file that is not there at all is an empty store; anything else
    // (permissions, a folder in its place) is reported as it is.
    if (platform::pathMissing(file)) return SocialAccountsDoc{};
    return content.error();
  }
  if (cachedDoc_ && *content == cachedText_) return *cachedDoc_;
  auto doc = decodeAccountsDoc(*content);
  if (!doc) {
    return Error::withCause(fmt::format("解析 {} 失败: {}", platform::fileName(file), doc.error().message()),
                            doc.error());
  }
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
  cachedText_.clear();
  return platform::writeFileAtomic(file, data, 0600);
}

Result<int> AccountStore::removeStaleTempFiles() const { return platform::removeAtomicWriteLeftovers(file); }

Result<std::pair<int, int>> allocatePorts(const SocialAccountsDoc& doc, const std::function<bool(int port)>& portFree) {
  std::set<int> used;
  for (const auto& a : doc.accounts) {
    used.insert(a.socksPort);
    used.insert(a.agentPort);
  }
  for (int i = 0; i < kPortPairs; ++i) {
    const int socks = kPortBase + kPortStep * i;
    const int agentPort = socks + 1;
    if (used.count(socks) != 0 || used.count(agentPort) != 0) continue;
    if (portFree(socks) && portFree(agentPort)) return std::make_pair(socks, agentPort);
  }
  return Error::make("没有可分配的本地端口段");
}

std::string AccountStore::newAccountID(int64_t now) const {
  unsigned char rnd[4] = {0, 0, 0, 0};
  // A failing source leaves zeros; the caller draws again on a clash.
  if (randomFill) (void)randomFill(rnd, sizeof rnd);
  return formatAccountID(now, rnd);
}

SocialAccount* findAccount(SocialAccountsDoc& doc, const std::string& id) {
  for (auto& a : doc.accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::string AccountStore::dataDir() const { return platform::parentPath(file); }
std::string AccountStore::accountDir(const std::string& id) const { return joinPath(root, id); }
std::string AccountStore::profileDir(const std::string& id) const { return joinPath(accountDir(id), "profile"); }
std::string AccountStore::hyConfPath(const std::string& id) const { return joinPath(accountDir(id), "hysteria.yaml"); }

}  // namespace orv::agent::social
