// The account store: the accounts file, identifiers and port pairs.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "agent/agent.hpp"
#include "agent/social/social.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"

namespace orv::agent::social {
namespace fs = std::filesystem;

namespace {

Error readOptionalList(const json::Value& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const json::Value* m = json::findMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  std::vector<std::string> list;
  if (Error e = json::readField(obj, key, list)) return e;
  out = std::move(list);
  return {};
}

Error readAccount(const json::Value& v, SocialAccount& a) {
  if (Error e = json::expectObject(v, "socialAccount")) return e;
  if (v.is_null()) return {};
  Error e;
  if ((e = json::readField(v, "id", a.id))) return e;
  if ((e = json::readField(v, "platform", a.platform))) return e;
  if ((e = json::readField(v, "displayName", a.displayName))) return e;
  if ((e = json::readField(v, "loginName", a.loginName))) return e;
  if ((e = json::readField(v, "defaultUrl", a.defaultUrl))) return e;
  if ((e = json::readField(v, "cloudOrderNo", a.cloudOrderNo))) return e;
  if ((e = json::readField(v, "serviceName", a.serviceName))) return e;
  if ((e = json::readField(v, "timezone", a.timezone))) return e;
  if ((e = readOptionalList(v, "languages", a.languages))) return e;
  if ((e = json::readField(v, "agentPort", a.agentPort))) return e;
  if ((e = json::readField(v, "socksPort", a.socksPort))) return e;
  if ((e = json::readField(v, "owner", a.owner))) return e;
  if ((e = json::readField(v, "note", a.note))) return e;
  if ((e = json::readField(v, "lastOpenedAt", a.lastOpenedAt))) return e;
  if ((e = json::readField(v, "createdAt", a.createdAt))) return e;
  return json::readField(v, "updatedAt", a.updatedAt);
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
      SocialAccount a;
      if (Error e = readAccount(item, a)) return e;
      doc.accounts.push_back(std::move(a));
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
  if ((e = readOptionalList(*v, "languages", in.languages))) return e;
  if ((e = json::readField(*v, "owner", in.owner))) return e;
  if ((e = json::readField(*v, "note", in.note))) return e;
  return in;
}

Result<SocialOpenReq> decodeOpenReq(std::string_view body) {
  SocialOpenReq r;
  auto v = json::parseFirst(body);
  if (!v) return v.error();
  if (Error e = json::expectObject(*v, "socialOpenReq")) return e;
  if (v->is_null()) return r;
  if (Error e = json::readField(*v, "erp", r.erp)) return e;
  if (Error e = json::readField(*v, "token", r.token)) return e;
  return r;
}

std::string formatAccountID(int64_t nowMillis, const unsigned char rnd[4]) {
  const std::time_t secs = static_cast<std::time_t>(nowMillis / 1000);
  return fmt::format("acc_{:%Y%m%d}_{:02x}{:02x}{:02x}{:02x}", fmt::localtime(secs), rnd[0], rnd[1], rnd[2], rnd[3]);
}

Result<SocialAccountsDoc> SocialManager::load() {
  auto content = platform::readFile(file);
  if (!content) {
    std::error_code ec;
    // Only a file that is not there at all is an empty store; anything else
    // (permissions, a folder in its place) is reported as it is.
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return SocialAccountsDoc{};
    return content.error();
  }
  auto doc = decodeAccountsDoc(*content);
  if (!doc) {
    return Error::withCause(fmt::format("解析 {} 失败: {}", fs::path(file).filename().string(), doc.error().message()),
                            doc.error());
  }
  return doc;
}

Error SocialManager::save(const SocialAccountsDoc& doc) {
  const std::string data = encodeAccountsDoc(doc);
  std::error_code ec;
  const fs::path dir = fs::path(file).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Error::make(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  }
  // Replaced whole through a temporary file, so a crash or a full disk never
  // leaves a truncated store behind.
  return platform::writeFileAtomic(file, data, 0600);
}

Result<std::pair<int, int>> SocialManager::allocatePorts(const SocialAccountsDoc& doc) {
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

std::string SocialManager::newAccountID(int64_t now) {
  unsigned char rnd[4] = {0, 0, 0, 0};
  if (randomFill) randomFill(rnd, sizeof rnd);  // a failing source leaves zeros; the caller checks for clashes
  return formatAccountID(now, rnd);
}

SocialAccount* SocialManager::findAccount(SocialAccountsDoc& doc, const std::string& id) {
  for (auto& a : doc.accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::string SocialManager::accountDir(const std::string& id) const { return (fs::path(root) / id).string(); }
std::string SocialManager::profileDir(const std::string& id) const {
  return (fs::path(accountDir(id)) / "profile").string();
}
std::string SocialManager::hyConfPath(const std::string& id) const {
  return (fs::path(accountDir(id)) / "hysteria.yaml").string();
}

std::shared_ptr<SocialRun> SocialManager::runFor(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = runs.find(id);
  return it == runs.end() ? nullptr : it->second;
}

std::pair<int, bool> mainTunnelSocksFor(Agent& agent, const std::string& orderNo) {
  bool up = false;
  {
    std::lock_guard lock(agent.tunnel.mu);
    up = agent.tunnel.hyCmd != nullptr && !agent.tunnel.active.empty() && agent.tunnel.active == orderNo;
  }
  if (!up) return {0, false};
  std::string host, port;
  if (!platform::splitHostPort(agent.settings.socksAddr, host, port) || port.empty()) return {0, false};
  int value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9' || value > 65535) return {0, false};
    value = value * 10 + (c - '0');
  }
  if (value <= 0) return {0, false};
  return {value, true};
}

std::unique_ptr<SocialManager> newSocialManager(const std::string& dataDir, const std::string& binDir, Agent* agent) {
  auto m = std::make_unique<SocialManager>();
  m->file = (fs::path(dataDir) / kAccountsFileName).string();
  m->root = (fs::path(dataDir) / "social").string();
  m->command = [agent](const std::string& program, const std::vector<std::string>& args) {
    if (agent != nullptr && agent->commandFactory) return agent->commandFactory(program, args);
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    return spec;
  };
  m->portFree = tcpPortFree;
  m->waitListen = waitListenLoop;
  m->childConnect = socialChildConnect;
  m->firefoxPath = defaultFirefoxFinder(binDir);
  m->templateDir = defaultTemplateFinder(binDir);
  m->nowMillis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  m->mainTunnel = [agent](const std::string& orderNo) -> std::pair<int, bool> {
    if (agent == nullptr) return {0, false};
    return mainTunnelSocksFor(*agent, orderNo);
  };
  m->randomFill = [](void* buf, size_t n) { return platform::randomBytes(buf, n); };
  m->detectEgress = [agent](const std::string& socks) -> Result<EgressInfo> {
    if (agent != nullptr && agent->detectEgressFunc) return agent->detectEgressFunc(socks);
    return Error::make("egress lookup failed");
  };
  m->selfPath = [] { return platform::executablePath(); };
  if (agent != nullptr && !agent->settings.listenAddr.empty()) m->listenAddr = agent->settings.listenAddr;
  return m;
}

}  // namespace orv::agent::social
