// The account API: list, create, update and delete, and the route table of
// the account environments.
#include <filesystem>
#include <system_error>

#include "agent/reply.hpp"
#include "agent/social/social.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace orv::agent::social {
namespace fs = std::filesystem;

namespace {

// The id path segment of "/social/accounts/{id}..." routes.
std::string pathID(const httplib::Request& req) { return req.matches.size() > 1 ? req.matches[1].str() : ""; }

// How many times a clashing identifier is drawn again before giving up.
constexpr int kIDAttempts = 16;

}  // namespace

// The handlers capture a bare this, so the manager must live for as long as the server can call
// them. The id group stops at a slash, so POST /social/accounts/x/open reaches handleOpen with "x"
// as its first match.
void SocialManager::registerRoutes(httplib::Server& srv) {
  using httplib::Request;
  using httplib::Response;
  srv.Get("/social/accounts", [this](const Request& q, Response& r) { handleList(q, r); });
  srv.Post("/social/accounts", [this](const Request& q, Response& r) { handleCreate(q, r); });
  srv.Put(R"(/social/accounts/([^/]+))", [this](const Request& q, Response& r) { handleUpdate(q, r); });
  srv.Delete(R"(/social/accounts/([^/]+))", [this](const Request& q, Response& r) { handleDelete(q, r); });
  srv.Post(R"(/social/accounts/([^/]+)/open)", [this](const Request& q, Response& r) { handleOpen(q, r); });
  srv.Post(R"(/social/accounts/([^/]+)/close)", [this](const Request& q, Response& r) { handleClose(q, r); });
  srv.Get(R"(/social/accounts/([^/]+)/egress)", [this](const Request& q, Response& r) { handleEgress(q, r); });
  srv.Get("/social/status", [this](const Request& q, Response& r) { handleStatusPage(q, r); });
}

// Holds mu across both the file read and the lookups in runs, so the list and its running flags
// describe the same moment.
void SocialManager::handleList(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(mu);
  auto doc = load();
  if (!doc) return writeError(res, 500, doc.error().message());
  json::Ordered views = json::Ordered::array();
  for (const auto& a : doc->accounts) {
    json::Ordered v = toJson(a);
    // Computed for the reply from runs. An open adds its entry before it launches, so an
    // environment that is still starting already shows as running.
    v["running"] = runs.count(a.id) != 0;
    views.push_back(std::move(v));
  }
  json::Ordered reply = json::Ordered::object();
  reply["accounts"] = std::move(views);
  reply["ok"] = true;
  writeJSON(res, 200, reply);
}

// Checks the input before taking mu, then loads, picks ports, draws an id and saves under that one
// lock. Letting go of it in between would allow two creates to work from the same list and be
// given the same ports.
void SocialManager::handleCreate(const httplib::Request& req, httplib::Response& res) {
  auto in = decodeAccountInput(req.body);
  if (!in) return writeError(res, 400, "请求体不是合法 JSON");
  if (trimSpace(in->displayName).empty()) return writeError(res, 400, "显示名称不能为空");
  if (trimSpace(in->cloudOrderNo).empty()) return writeError(res, 400, "请先绑定一个云服务出口");

  std::lock_guard lock(mu);
  auto doc = load();
  if (!doc) return writeError(res, 500, doc.error().message());
  auto ports = allocatePorts(*doc);
  if (!ports) return writeError(res, 500, ports.error().message());

  const int64_t now = nowMillis();
  // An identifier that is already stored is drawn again: two accounts with
  // one id would share a folder and be deleted together.
  std::string id;
  // If all 16 draws clash, id stays empty and the request fails with nothing saved.
  for (int attempt = 0; attempt < kIDAttempts; ++attempt) {
    std::string candidate = newAccountID(now);
    if (findAccount(*doc, candidate) == nullptr) {
      id = std::move(candidate);
      break;
    }
  }
  if (id.empty()) return writeError(res, 500, "无法生成唯一的账号标识");

  SocialAccount acc;
  acc.id = id;
  acc.socksPort = ports->first;
  acc.agentPort = ports->second;
  acc.createdAt = now;
  acc.updatedAt = now;
  acc.lastOpenedAt = 0;
  // Has to come before push_back, which stores a copy: the saved record and the one in the reply
  // must both hold the caller's values.
  in->applyTo(acc);
  doc->accounts.push_back(acc);
  if (Error e = save(*doc)) return writeError(res, 500, "保存失败: " + e.message());

  logf("social: created account {} ({}) socks={} agent={}", acc.id, acc.displayName, acc.socksPort, acc.agentPort);
  json::Ordered reply = json::Ordered::object();
  reply["account"] = toJson(acc);
  reply["ok"] = true;
  writeJSON(res, 200, reply);
}

// Replaces the caller's fields on the stored record and keeps its id. A running environment may be
// edited too: its launch works on its own copy of the account, so changed launch values take
// effect at the next open.
void SocialManager::handleUpdate(const httplib::Request& req, httplib::Response& res) {
  const std::string id = pathID(req);
  auto in = decodeAccountInput(req.body);
  if (!in) return writeError(res, 400, "请求体不是合法 JSON");
  if (trimSpace(in->displayName).empty()) return writeError(res, 400, "显示名称不能为空");

  std::lock_guard lock(mu);
  auto doc = load();
  if (!doc) return writeError(res, 500, doc.error().message());
  SocialAccount* acc = findAccount(*doc, id);
  if (acc == nullptr) return writeError(res, 404, "账号不存在");
  in->applyTo(*acc);
  acc->updatedAt = nowMillis();
  const SocialAccount changed = *acc;
  if (Error e = save(*doc)) return writeError(res, 500, "保存失败: " + e.message());

  json::Ordered reply = json::Ordered::object();
  reply["account"] = toJson(changed);
  reply["ok"] = true;
  writeJSON(res, 200, reply);
}

// Keeps mu from the running check to the removal of the folder, so no open of this account can get
// in between. The list is saved before the folder is touched: if the save fails, the account and
// its data are both still there.
void SocialManager::handleDelete(const httplib::Request& req, httplib::Response& res) {
  const std::string id = pathID(req);
  std::lock_guard lock(mu);
  if (runs.count(id) != 0) return writeError(res, 409, "该账号环境正在运行,请先关闭再删除");
  auto doc = load();
  if (!doc) return writeError(res, 500, doc.error().message());
  std::vector<SocialAccount> kept;
  kept.reserve(doc->accounts.size());
  bool found = false;
  // Rebuilds the list without the id, dropping duplicates of it as well. The records are moved out
  // of doc, which is harmless when nothing matched, because that path returns without saving.
  for (auto& a : doc->accounts) {
    if (a.id == id) {
      found = true;
    } else {
      kept.push_back(std::move(a));
    }
  }
  if (!found) return writeError(res, 404, "账号不存在");
  doc->accounts = std::move(kept);
  if (Error e = save(*doc)) return writeError(res, 500, "保存失败: " + e.message());

  // Without purge=1 exactly, the folder stays on disk and only the record goes.
  const std::string purge = req.has_param("purge") ? req.get_param_value("purge") : "";
  if (purge == "1") {
    // Only a folder directly under the root, named by a plain id: an id from
    // a hand-edited file such as ".." or "a/b" never becomes a path.
    if (isPlainSegment(id)) {
      std::error_code ec;
      // The error_code form reports a failed removal through ec instead of throwing. The record is
      // already gone by now, so the delete is answered as done either way.
      fs::remove_all(accountDir(id), ec);
    } else {
      logf("social: not purging folder of account {}: id is not a plain folder name", goQuote(id));
    }
  }
  logf("social: deleted account {} (purge={})", id, purge);
  writeJSON(res, 200, json::Value{{"ok", true}});
}

}  // namespace orv::agent::social
