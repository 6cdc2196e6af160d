// The account routes: a thin layer that turns each request into calls on the
// account store and the environment runner and their results into replies.
#include <fmt/format.h>

#include <algorithm>

#include "agent/reply.hpp"
#include "agent/start_page.hpp"
#include "agent/social/social.hpp"
#include "agent/social/accounts_page.hpp"
#include "agent/social/archive.hpp"
#include "agent/social/status_page.hpp"
#include "agent/social/transfer.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/filecopy.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace orv::agent::social {

namespace {

// The id path segment of "/social/accounts/{id}..." routes.
std::string pathID(const http::Request& req) { return req.matches.empty() ? "" : req.matches[0]; }

// The reply of a create or an update: the account as stored.
void writeAccount(http::Response& res, const SocialAccount& acc) {
  json::Ordered reply = json::Ordered::object();
  reply["account"] = toJson(acc);
  reply["ok"] = true;
  writeJSON(res, 200, reply);
}

// What the archive routes tell the user with every archive: it signs in.
constexpr const char* kArchiveWarning = "归档里有该账号各平台的登录 Cookie,拿到它的人可以直接登录,请像密码一样保管";

// The name start of the folders an archive is unpacked into, inside the
// accounts root, before it is moved in place whole.
constexpr std::string_view kStagingPrefix = ".import-";

// Writes the profile of `archive` into the new folder `dir` (owner-only:
// it holds the login cookies).
Error writeArchiveProfile(const ProfileArchive& archive, const std::string& dir) {
  if (Error e = platform::makeDirs(dir, 0700)) return e;
  if (archive.folders.empty() && archive.files.empty()) return {};
  const std::string profile = platform::joinPath(dir, "profile");
  if (Error e = platform::makeDirs(profile, 0700)) return e;
  for (const auto& folder : archive.folders) {
    if (Error e = platform::makeDirs(platform::joinPath(profile, folder), 0700)) return e;
  }
  for (const auto& [path, data] : archive.files) {
    const std::string target = platform::joinPath(profile, path);
    if (Error e = platform::makeDirs(platform::parentPath(target), 0700)) return e;
    if (Error e = platform::writeFile(target, data, 0600)) return e;
  }
  return {};
}

}  // namespace

void SocialManager::registerRoutes(http::Server& srv) {
  using http::Request;
  using http::Response;
  srv.Get("/social/accounts", [this](const Request& q, Response& r) { handleList(q, r); });
  srv.Get("/social/accounts/export", [this](const Request& q, Response& r) { handleExport(q, r); });
  srv.Post("/social/accounts/import", [this](const Request& q, Response& r) { handleImport(q, r); });
  srv.allowLargerBody("/social/accounts/import", kMaxImportBody);
  srv.Get("/social", [this](const Request& q, Response& r) { handleAccountsPage(q, r); });
  srv.Get("/social/accounts/*/archive", [this](const Request& q, Response& r) { handleArchive(q, r); });
  srv.Post("/social/accounts/import-archive", [this](const Request& q, Response& r) { handleImportArchive(q, r); });
  srv.allowLargerBody("/social/accounts/import-archive", kMaxArchiveBody);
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
  // An open records its run before it lets this lock go, so an account shows as running from the
  // start of its launch, not only once the browser is up. A close or a browser's exit does not
  // take this lock, so the flag is only a look at one moment.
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
  if (!in) return writeError(res, 400, kBadBodyMessage);
  if (std::string refusal = createRefusal(*in); !refusal.empty()) return writeError(res, 400, refusal);

  std::lock_guard lock(mu_);
  auto doc = store_.load();
  if (!doc) return writeError(res, 500, doc.error().message());
  auto acc = store_.addAccount(*doc, *in, runner_.ops.portFree, store_.ops.nowMillis());
  if (!acc) return writeError(res, 500, acc.error().message());
  if (Error e = store_.save(*doc)) return writeError(res, 500, "保存失败: " + e.message());

  logf("social: created account {} ({}) socks={} agent={}", acc->id, acc->displayName, acc->socksPort, acc->agentPort);
  writeAccount(res, *acc);
}

void SocialManager::handleExport(const http::Request& req, http::Response& res) {
  const std::string format = req.param("format");
  if (!format.empty() && format != "json" && format != "csv") return writeError(res, 400, "不支持的导出格式");
  std::lock_guard lock(mu_);
  auto doc = store_.load();
  if (!doc) return writeError(res, 500, doc.error().message());
  const bool csv = format == "csv";
  res.status = 200;
  if (csv) {
    res.setContent(exportAccountsCsv(*doc), "text/csv; charset=utf-8");
  } else {
    res.setContent(exportAccountsJson(*doc, store_.ops.nowMillis()), "application/json");
  }
  res.setHeader("Content-Disposition", csv ? "attachment; filename=\"orvane-accounts.csv\""
                                           : "attachment; filename=\"orvane-accounts.json\"");
  // Never read as a script or a page of its own by another site's tag.
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Cache-Control", "no-store");
  logf("social: exported {} accounts ({})", doc->accounts.size(), csv ? "csv" : "json");
}

void SocialManager::handleImport(const http::Request& req, http::Response& res) {
  const bool dryRun = req.param("dryRun") == "1";
  auto rows = readImport(importFormatOf(req.header("Content-Type"), req.body), req.body);
  if (!rows) return writeError(res, 400, rows.error().message());
  if (rows->empty()) return writeError(res, 400, "导入内容里没有账号");
  // Every row is checked before anything is written: an import is taken
  // whole or not at all.
  json::Ordered refused = json::Ordered::array();
  for (const ImportRow& row : *rows) {
    if (row.input) continue;
    json::Ordered r = json::Ordered::object();
    r["row"] = row.row;
    r["error"] = row.error;
    refused.push_back(std::move(r));
  }
  if (!refused.empty()) {
    json::Ordered reply = json::Ordered::object();
    reply["error"] = fmt::format("{} 个账号有错误,没有导入任何账号(第 {} 个: {})", refused.size(),
                                 refused[0]["row"].get<size_t>(), refused[0]["error"].get<std::string>());
    reply["ok"] = false;
    reply["rows"] = std::move(refused);
    return writeJSON(res, 400, reply);
  }

  std::lock_guard lock(mu_);
  auto doc = store_.load();
  if (!doc) return writeError(res, 500, doc.error().message());
  const int64_t now = store_.ops.nowMillis();
  json::Ordered done = json::Ordered::array();
  size_t created = 0;
  size_t updated = 0;
  for (const ImportRow& row : *rows) {
    json::Ordered r = json::Ordered::object();
    r["row"] = row.row;
    if (SocialAccount* stored = row.id.empty() ? nullptr : findAccount(*doc, row.id)) {
      // A stored account keeps its ports, its folder and when it was made
      // and last opened; the import changes what an update would.
      row.input->applyTo(*stored);
      stored->updatedAt = now;
      r["action"] = "updated";
      r["id"] = stored->id;
      r["displayName"] = stored->displayName;
      ++updated;
    } else {
      auto acc = store_.addAccount(*doc, *row.input, runner_.ops.portFree, now);
      if (!acc) return writeError(res, 500, fmt::format("第 {} 个账号: {}", row.row, acc.error().message()));
      r["action"] = "created";
      if (!dryRun) r["id"] = acc->id;
      r["displayName"] = acc->displayName;
      ++created;
    }
    done.push_back(std::move(r));
  }
  if (!dryRun) {
    if (Error e = store_.save(*doc)) return writeError(res, 500, "保存失败: " + e.message());
    logf("social: imported {} accounts (created {}, updated {})", rows->size(), created, updated);
  }
  json::Ordered reply = json::Ordered::object();
  reply["accounts"] = std::move(done);
  reply["created"] = created;
  reply["dryRun"] = dryRun;
  reply["ok"] = true;
  reply["updated"] = updated;
  writeJSON(res, 200, reply);
}

void SocialManager::handleArchive(const http::Request& req, http::Response& res) {
  const std::string id = pathID(req);
  // Held while the profile is read, so that no open starts on it meanwhile.
  std::lock_guard lock(mu_);
  auto doc = store_.load();
  if (!doc) return writeError(res, 500, doc.error().message());
  const SocialAccount* acc = findAccount(*doc, id);
  if (acc == nullptr) return writeError(res, 404, "账号不存在");
  if (!acc->idNamesFolder) return writeError(res, 404, "账号不存在");
  // A running browser changes its profile while it is read, and holds it
  // locked.
  if (runner_.isOpen(id)) return writeError(res, 409, "该账号环境正在运行,请先关闭再导出");
  auto zip = packProfileArchive(*acc, store_.profileDir(id));
  if (!zip) {
    logf("social: archive of {} failed: {}", id, zip.error().message());
    return writeError(res, 500, "导出失败: " + zip.error().message());
  }
  logf("social: archived account {} ({} bytes)", id, zip->size());
  res.status = 200;
  res.setContent(std::move(zip).value(), "application/zip");
  // The id names the file only when it is plain text: a hand-edited
  // accounts file may hold any id, and a header value holds no line break.
  const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  res.setHeader("Content-Disposition",
                fmt::format("attachment; filename=\"{}.zip\"", plain ? id : std::string("orvane-environment")));
  res.setHeader("X-Orv-Archive", "contains-login-cookies");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Cache-Control", "no-store");
}

void SocialManager::handleImportArchive(const http::Request& req, http::Response& res) {
  auto archive = readProfileArchive(req.body);
  if (!archive) return writeError(res, 400, archive.error().message());

  std::lock_guard lock(mu_);
  auto doc = store_.load();
  if (!doc) return writeError(res, 500, doc.error().message());
  auto acc = store_.addAccount(*doc, archive->account, runner_.ops.portFree, store_.ops.nowMillis());
  if (!acc) return writeError(res, 500, acc.error().message());
  const std::string target = store_.accountDir(acc->id);
  if (platform::pathExists(target)) return writeError(res, 500, "账号文件夹已存在: " + target);

  // Unpacked into a private folder beside the accounts' folders and moved
  // in place whole: an import cut short leaves no half profile under an
  // account's name.
  unsigned char rnd[8] = {};
  (void)store_.ops.randomFill(rnd, sizeof rnd);
  std::string staging(kStagingPrefix);
  for (const unsigned char b : rnd) staging += fmt::format("{:02x}", b);
  staging = platform::joinPath(store_.root, staging);
  if (Error e = platform::makeDirs(store_.root, 0755)) return writeError(res, 500, "导入失败: " + e.message());
  Error err = writeArchiveProfile(*archive, staging);
  if (!err) err = platform::renamePath(staging, target);
  if (err) {
    (void)platform::removeTree(staging);
    logf("social: import of an archive failed: {}", err.message());
    return writeError(res, 500, "导入失败: " + err.message());
  }
  if (Error e = store_.save(*doc)) {
    (void)platform::removeTree(target);
    return writeError(res, 500, "保存失败: " + e.message());
  }
  logf("social: imported account {} ({}) from an archive of {} files socks={} agent={}", acc->id, acc->displayName,
       archive->files.size(), acc->socksPort, acc->agentPort);
  json::Ordered reply = json::Ordered::object();
  reply["account"] = toJson(*acc);
  reply["ok"] = true;
  reply["warning"] = kArchiveWarning;
  writeJSON(res, 200, reply);
}

void SocialManager::handleAccountsPage(const http::Request&, http::Response& res) {
  res.status = 200;
  setPageHeaders(res);
  res.setContent(accountsPageHTML(host_.pageToken), "text/html; charset=utf-8");
}

void SocialManager::handleUpdate(const http::Request& req, http::Response& res) {
  const std::string id = pathID(req);
  auto in = decodeAccountInput(req.body);
  if (!in) return writeError(res, 400, kBadBodyMessage);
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
  // Checked under the accounts lock. An open that comes later waits for the lock and then finds no
  // account, so it cannot start on a folder that is being removed.
  if (runner_.isOpen(id)) return writeError(res, 409, "该账号环境正在运行,请先关闭再删除");
  auto doc = store_.load();
  if (!doc) return writeError(res, 500, doc.error().message());
  std::vector<SocialAccount> kept;
  kept.reserve(doc->accounts.size());
  std::optional<SocialAccount> deleted;
  // Every entry with this id is dropped, not just the first: ids A, B, A with A deleted leave only
  // B. The kept entries are moved out, so the loaded list is unusable until it is replaced below;
  // the 404 return just discards it.
  for (auto& a : doc->accounts) {
    if (a.id == id) {
      deleted = a;
    } else {
      kept.push_back(std::move(a));
    }
  }
  if (!deleted) return writeError(res, 404, "账号不存在");
  doc->accounts = std::move(kept);
  // Saved before the folder is touched: if the save fails, the account is still stored and its
  // folder is still complete.
  if (Error e = store_.save(*doc)) return writeError(res, 500, "保存失败: " + e.message());

  const std::string purge = req.param("purge");
  // The folder goes only on an exact "1"; with any other value, or none, it stays on disk.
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
  // Both are required on every open, although the runner uses them only when it starts a child
  // agent and not when the environment shares the main tunnel.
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
  // The lock moves into the call, which lets it go on every outcome: before the launch, or on
  // return when the account is already open. That is why `mu_` can be taken again below without a
  // deadlock, and why other requests are not held up during the launch.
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
    // Read afresh, since the launch may have taken seconds and saving the earlier document would
    // undo changes made meanwhile. If the browser has already ended and the account was deleted,
    // nothing is found and nothing is written.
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
  // This is the stored port even when the environment shares the main tunnel and has no child
  // agent. `socksPort` is the one really in use, which then differs from the account's own.
  reply["agentPort"] = acc.agentPort;
  reply["ok"] = true;
  reply["socksPort"] = socksPort;
  writeJSON(res, 200, reply);
}

void SocialManager::handleClose(const http::Request& req, http::Response& res) {
  json::Ordered o = json::Ordered::object();
  // False when nothing was open, still with status 200. True means the end was requested: with a
  // browser running, the exit watcher finishes the teardown afterwards, so the account may still
  // be listed as running for a moment.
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
    // An unreadable store or an unknown id is not an error here: the page is still served, with
    // the default name and an empty region.
    if (auto doc = store_.load()) {
      if (const SocialAccount* acc = findAccount(*doc, id)) {
        name = firstNonEmpty({acc->displayName, kDefaultStatusName});
        region = firstNonEmpty({acc->serviceName, acc->timezone});
      }
    }
  }
  res.status = 200;
  // The id comes from the query and the other two from the store, so all three are escaped before
  // they go into the HTML.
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
    // The port and the sharing flag are copied out so the lock is free before the request below,
    // which may take a minute. While a launch has not decided its exit the flag is false, so the
    // request goes to the child's port and ends in a 502 if nothing listens there.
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
  // A body that broke off counts as no answer, so a partial reply is not passed on. A complete
  // reply keeps the child's own status, errors included.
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
    // Read apart from the account so that an unknown account (404) and one that is not open (503)
    // get different replies.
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
  // Archives whose import an earlier agent did not finish.
  if (!platform::isDirectory(store_.root)) return;
  auto top = platform::listTree(store_.root, [](std::string_view path, platform::TreeEntry::Kind kind) {
    return kind == platform::TreeEntry::Kind::folder && path.rfind(kStagingPrefix, 0) == 0;
  });
  if (!top) return logf("social: looking for unfinished archive imports failed: {}", top.error().message());
  for (const auto& e : *top) {
    if (Error err = platform::removeTree(platform::joinPath(store_.root, e.path))) {
      logf("social: removing unfinished archive import {} failed: {}", e.path, err.message());
    }
  }
}

size_t SocialManager::endForShutdown() {
  // Handlers that need the accounts then block, so no new open can begin while the runner ends the
  // existing ones. The runner does not take this lock itself, so it can still finish. Call this
  // once only, as a second call would wait forever.
  mu_.lock();  // never let go: the process ends with it held
  return runner_.endAll();
}

}  // namespace orv::agent::social
