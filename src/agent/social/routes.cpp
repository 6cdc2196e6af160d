// The account routes: a thin layer that turns each request into calls on the
// account store and the environment runner and their results into replies.
#include <fmt/format.h>

#include "agent/reply.hpp"
#include "agent/start_page.hpp"
#include "agent/social/social.hpp"
#include "agent/social/status_page.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"

namespace orv::agent::social {

namespace {

// The id path segment of "/social/accounts/{id}..." routes.
std::string pathID(const http::Request& req) { return req.matches.empty() ? "" : req.matches[0]; }

// How many times a clashing identifier is drawn again before giving up.
constexpr int kIDAttempts = 16;

// The reply of a create or an update: the account as stored.
void writeAccount(http::Response& res, const SocialAccount& acc) {
  json::Ordered reply = json::Ordered::object();
  reply["account"] = toJson(acc);
  reply["ok"] = true;
  writeJSON(res, 200, reply);
}

}  // namespace

void SocialManager::registerRoutes(http::Server& srv) {
  using http::Request;
  using http::Response;
  srv.Get("/social/accounts", [this](const Request& q, Response& r) { handleList(q, r); });
  srv.Post("/social/accounts", [this](const Request& q, Response& r) { handleCreate(q, r); });
  srv.Put("/social/accounts/*", [this](const Request& q, Response& r) { handleUpdate(q, r); });
  srv.Delete("/social/accounts/*", [this](const Request& q, Response& r) { handleDelete(q, r); });
  srv.Post("/social/accounts/*/open", [this](const Request& q, Response& r) { handleOpen(q, r); }, http::Cost::slow);
  srv.Post("/social/accounts/*/close", [this](const Request& q, Response& r) { handleClose(q, r); });
  srv.Get("/social/accounts/*/egress", [this](const Request& q, Response& r) { handleEgress(q, r); }, http::Cost::slow);
  srv.Get("/social/status", [this](const Request& q, Response& r) { handleStatusPage(q, r); });
  srv.Get("/social/accounts/*/exit", [this](const Request& q, Response& r) { handleExit(q, r, ExitAction::view); });
  for (const auto& [name, action] : {std::pair{"check", ExitAction::check}, std::pair{"accept", ExitAction::accept},
                                     std::pair{"forget", ExitAction::forget}}) {
    srv.Post(std::string("/social/accounts/*/exit/") + name,
             [this, action = action](const Request& q, Response& r) { handleExit(q, r, action); }, http::Cost::slow);
  }
}

void SocialManager::handleList(const http::Request&, http::Response& res) {
  std::lock_guard lock(mu_);
  auto doc = store_.load();
  if (!doc) return writeError(res, 500, doc.error().message());
  json::Ordered views = json::Ordered::array();
  for (const auto& a : doc->accounts) {
    json::Ordered v = toJson(a);
    v["running"] = runner_.isOpen(a.id);
    views.push_back(std::move(v));
  }
  json::Ordered reply = json::Ordered::object();
  reply["accounts"] = std::move(views);
  reply["ok"] = true;
  writeJSON(res, 200, reply);
}

void SocialManager::handleCreate(const http::Request& req, http::Response& res) {
  auto in = decodeAccountInput(req.body);
  if (!in) return writeError(res, 400, "请求体不是合法 JSON");
  if (trimSpace(in->values.displayName).empty()) return writeError(res, 400, "显示名称不能为空");
  if (trimSpace(in->values.cloudOrderNo).empty()) return writeError(res, 400, "请先绑定一个云服务出口");

  std::lock_guard lock(mu_);
  auto doc = store_.load();
  if (!doc) return writeError(res, 500, doc.error().message());
  auto ports = allocatePorts(*doc, runner_.ops.portFree);
  if (!ports) return writeError(res, 500, ports.error().message());

  const int64_t now = store_.ops.nowMillis();
  // An identifier that is already stored is drawn again: two accounts with
  // one id would share a folder and be deleted together.
  std::string id;
  for (int attempt = 0; attempt < kIDAttempts; ++attempt) {
    std::string candidate = store_.newAccountID(now);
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
  in->applyTo(acc);
  doc->accounts.push_back(acc);
  if (Error e = store_.save(*doc)) return writeError(res, 500, "保存失败: " + e.message());

  logf("social: created account {} ({}) socks={} agent={}", acc.id, acc.displayName, acc.socksPort, acc.agentPort);
  writeAccount(res, acc);
}

void SocialManager::handleUpdate(const http::Request& req, http::Response& res) {
  const std::string id = pathID(req);
  auto in = decodeAccountInput(req.body);
  if (!in) return writeError(res, 400, "请求体不是合法 JSON");
  if (trimSpace(in->values.displayName).empty()) return writeError(res, 400, "显示名称不能为空");

  std::lock_guard lock(mu_);
  auto doc = store_.load();
  if (!doc) return writeError(res, 500, doc.error().message());
  SocialAccount* acc = findAccount(*doc, id);
  if (acc == nullptr) return writeError(res, 404, "账号不存在");
  in->applyTo(*acc);
  acc->updatedAt = store_.ops.nowMillis();
  const SocialAccount changed = *acc;
  if (Error e = store_.save(*doc)) return writeError(res, 500, "保存失败: " + e.message());
  writeAccount(res, changed);
}

void SocialManager::handleDelete(const http::Request& req, http::Response& res) {
  const std::string id = pathID(req);
  std::lock_guard lock(mu_);
  if (runner_.isOpen(id)) return writeError(res, 409, "该账号环境正在运行,请先关闭再删除");
  auto doc = store_.load();
  if (!doc) return writeError(res, 500, doc.error().message());
  std::vector<SocialAccount> kept;
  kept.reserve(doc->accounts.size());
  std::optional<SocialAccount> deleted;
  for (auto& a : doc->accounts) {
    if (a.id == id) {
      deleted = a;
    } else {
      kept.push_back(std::move(a));
    }
  }
  if (!deleted) return writeError(res, 404, "账号不存在");
  doc->accounts = std::move(kept);
  if (Error e = store_.save(*doc)) return writeError(res, 500, "保存失败: " + e.message());

  const std::string purge = req.param("purge");
  if (purge == "1") {
    // Only a folder directly under the root, named by a plain id: an id from
    // a hand-edited file such as ".." or "a/b" never becomes a path.
    if (deleted->idNamesFolder) {
      (void)platform::removeTree(store_.accountDir(id));
    } else {
      logf("social: not purging folder of account {}: id is not a plain folder name", goQuote(id));
    }
  }
  logf("social: deleted account {} (purge={})", id, purge);
  writeJSON(res, 200, json::Value{{"ok", true}});
}

void SocialManager::handleOpen(const http::Request& req, http::Response& res) {
  const std::string id = pathID(req);
  auto body = decodeOpenReq(req.body);
  if (!body || body->erp.empty() || body->token.empty()) {
    return writeError(res, 400, "缺少 erp/token(请先在扩展里登录)");
  }

  SocialAccount acc;
  std::unique_lock accountsLock(mu_);
  auto doc = store_.load();
  if (!doc) return writeError(res, 500, doc.error().message());
  const SocialAccount* found = findAccount(*doc, id);
  if (found == nullptr) return writeError(res, 404, "账号不存在");
  acc = *found;
  const OpenResult opened = runner_.open(acc, *body, std::move(accountsLock));
  switch (opened.outcome) {
    case OpenResult::Outcome::opened:
      break;
    case OpenResult::Outcome::alreadyOpen:
      return writeError(res, 409, "该账号环境已在运行");
    case OpenResult::Outcome::failed:
      logf("social: open {} failed: {}", id, opened.err.message());
      return writeError(res, 500, opened.err.message());
  }

  {
    // The environment is open whatever happens here: a store that cannot be
    // read or written only loses the time of this open, and says so.
    std::lock_guard lock(mu_);
    auto doc = store_.load();
    Error err = doc ? Error() : doc.error();
    if (doc) {
      if (SocialAccount* stored = findAccount(*doc, id)) {
        stored->lastOpenedAt = store_.ops.nowMillis();
        err = store_.save(*doc);
      }
    }
    if (err) logf("social: recording the open of {} failed: {}", id, err.message());
  }
  const int socksPort = opened.socksPort;
  logf("social: opened account {} socks={}", id, socksPort);
  json::Ordered reply = json::Ordered::object();
  reply["agentPort"] = acc.agentPort;
  reply["ok"] = true;
  reply["socksPort"] = socksPort;
  writeJSON(res, 200, reply);
}

void SocialManager::handleClose(const http::Request& req, http::Response& res) {
  json::Ordered o = json::Ordered::object();
  o["closed"] = runner_.close(pathID(req));
  o["ok"] = true;
  writeJSON(res, 200, o);
}

void SocialManager::handleStatusPage(const http::Request& req, http::Response& res) {
  const std::string id = req.param("id");
  std::string name = kDefaultStatusName;
  std::string region;
  {
    std::lock_guard lock(mu_);
    if (auto doc = store_.load()) {
      if (const SocialAccount* acc = findAccount(*doc, id)) {
        name = firstNonEmpty({acc->displayName, kDefaultStatusName});
        region = firstNonEmpty({acc->serviceName, acc->timezone});
      }
    }
  }
  res.status = 200;
  setPageHeaders(res);
  res.setContent(socialStatusHTML(htmlEscape(id), htmlEscape(name), htmlEscape(region), host_.pageToken),
                 "text/html; charset=utf-8");
}

void SocialManager::handleExit(const http::Request& req, http::Response& res, ExitAction action) {
  const std::string id = pathID(req);
  std::optional<bool> sharing;
  int agentPort = 0;
  {
    std::lock_guard lock(mu_);
    auto doc = store_.load();
    if (!doc) return writeError(res, 500, doc.error().message());
    const SocialAccount* acc = findAccount(*doc, id);
    if (acc == nullptr) return writeError(res, 404, "账号不存在");
    agentPort = acc->agentPort;
    sharing = runner_.sharesMainTunnel(id);
  }
  if (!sharing) return writeError(res, 503, "该账号环境未打开");
  if (action != ExitAction::view) logf("social: exit request for {} ({})", id, req.path);
  if (*sharing) {
    if (!host_.mainExit) return writeError(res, 503, "该账号环境未打开");
    const ExitReply r = host_.mainExit(action);
    return writeJSON(res, r.status, r.body);
  }
  // The child agent holds the pin of the account's own tunnel; its reply is
  // passed on as it is.
  orv::http::Request fwd;
  fwd.method = action == ExitAction::view ? "GET" : "POST";
  const char* suffix = action == ExitAction::check    ? "/check"
                       : action == ExitAction::accept ? "/accept"
                       : action == ExitAction::forget ? "/forget"
                                                      : "";
  fwd.url = fmt::format("http://127.0.0.1:{}/exit{}", agentPort, suffix);
  // Accepting starts the tunnel again and looks at its exit.
  fwd.timeout = std::chrono::seconds(60);
  fwd.maxBody = orv::http::kMaxDocumentSize;
  auto resp = orv::http::send(fwd);
  if (!resp || resp->bodyError) {
    const Error e = !resp ? resp.error() : resp->bodyError;
    logf("social: exit request for {} to its agent failed: {}", id, e.message());
    return writeError(res, 502, "子 agent 无响应");
  }
  res.status = resp->status;
  res.setContent(resp->body, "application/json");
}

void SocialManager::handleEgress(const http::Request& req, http::Response& res) {
  const std::string id = pathID(req);
  std::optional<int> runPort;
  bool found = false;
  int storedSocks = 0;
  {
    std::lock_guard lock(mu_);
    auto doc = store_.load();
    if (!doc) return writeError(res, 500, doc.error().message());
    if (const SocialAccount* acc = findAccount(*doc, id)) {
      found = true;
      storedSocks = acc->socksPort;
    }
    runPort = runner_.socksPortOf(id);
  }
  if (!found) return writeError(res, 404, "账号不存在");
  if (!runPort) return writeError(res, 503, "该账号环境未打开");

  // 0: the launch has not decided yet.
  const int port = *runPort != 0 ? *runPort : storedSocks;
  if (!host_.detectEgress) return writeError(res, 502, "egress lookup failed");
  auto info = host_.detectEgress(fmt::format("127.0.0.1:{}", port));
  if (!info) return writeError(res, 502, info.error().message());
  json::Ordered reply = json::Ordered::object();
  reply["egress"] = toJson(*info);
  reply["ok"] = true;
  writeJSON(res, 200, reply);
}

SocialManager::SocialManager(EnvironmentHost host)
    : host_(std::move(host)), store_(host_.dataDir), runner_(store_, host_) {}

void SocialManager::clearLeftoversOfEarlierRun() {
  std::lock_guard lock(mu_);
  store_.removeStaleTempFiles();
}

size_t SocialManager::endForShutdown() {
  mu_.lock();  // never let go: the process ends with it held
  return runner_.endAll();
}

}  // namespace orv::agent::social
