// The environment runner: opening and closing account environments, the
// child agent, the browser, the exit watcher and the teardown.
#include <fmt/format.h>

#include <thread>

#include "agent/social/profile.hpp"
#include "agent/social/runner.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"

namespace orv::agent::social {
namespace {

constexpr auto kChildListenTimeout = std::chrono::seconds(8);
constexpr auto kListenPollPeriod = std::chrono::milliseconds(200);
constexpr auto kChildConnectTimeout = std::chrono::seconds(60);

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// What a launch answers when a close has arrived while it was still running.
Error closedWhileLaunching() { return Error::make("该账号环境已关闭"); }

bool isCancelled(const SocialRun& run) {
  std::lock_guard lock(run.mu);
  return run.stage == SocialRun::Stage::cancelled;
}

// What a launch step answers: a close that has arrived meanwhile explains
// whatever the step found, else its own error (none: go on).
Error stepResult(const SocialRun& run, Error err = {}) { return isCancelled(run) ? closedWhileLaunching() : err; }

}  // namespace

Result<SocialOpenReq> decodeOpenReq(std::string_view body) {
  SocialOpenReq r;
  auto v = json::parseObject(body, "socialOpenReq");
  if (!v) return v.error();
  if (Error e = json::readField(*v, "erp", r.erp)) return e;
  if (Error e = json::readField(*v, "token", r.token)) return e;
  return r;
}

std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (auto& entry : platform::environment()) {
    const auto eq = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (hasPrefix(name, "ORV_AGENT_") || name == "TZ" || name == "MOZ_REQUESTED_LOCALES") continue;
    out.push_back(std::move(entry));
  }
  std::vector<std::string> added;
  for (const auto& [k, v] : extra) added.push_back(k + "=" + v);
  return platform::withEnvironment(out, added);
}

Error socialChildConnect(const std::string& addr, const std::map<std::string, std::string>& payload) {
  json::Value body = json::Value::object();
  for (const auto& [k, v] : payload) body[k] = v;
  http::Request req;
  req.method = "POST";
  req.url = "http://" + addr + "/connect";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::dump(body);
  req.timeout = kChildConnectTimeout;
  // A child agent answers with a small JSON object; anything larger is not one.
  req.maxBody = http::kMaxDocumentSize;
  auto resp = http::send(req);
  if (!resp) return resp.error();
  if (resp->bodyError) return resp->bodyError;

  bool ok = false;
  std::string message;
  if (auto v = json::parseObject(resp->body, "childConnectReply")) {
    bool okField = false;
    std::string errField;
    if (!json::readField(*v, "ok", okField) && !json::readField(*v, "error", errField)) {
      ok = okField;
      message = std::move(errField);
    }
  }
  if (ok) return {};
  if (!message.empty()) return Error::make(message);
  return Error::make(fmt::format("HTTP {}: {}", resp->status, truncateBytes(resp->body, 200)));
}

std::string statusPageURL(const std::string& listenAddr, const std::string& id) {
  return "http://" + listenAddr + "/social/status?id=" + urlQueryEscape(id);
}

EnvironmentRunner::EnvironmentRunner(const AccountStore& store, const EnvironmentHost& host)
    : store_(store), listenAddr_(host.listenAddr), mainTunnel_(host.mainTunnel), childAgentEnv_(host.childAgentEnv) {
  ops.firefoxPath = defaultFirefoxFinder(host.binDir);
  ops.templateDir = defaultTemplateFinder(host.binDir);
  ops.selfPath = [] { return platform::executablePath(); };
}

bool EnvironmentRunner::isOpen(const std::string& id) const {
  std::lock_guard lock(mu_);
  return runs_.count(id) != 0;
}

std::shared_ptr<SocialRun> EnvironmentRunner::runFor(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : it->second;
}

std::optional<int> EnvironmentRunner::socksPortOf(const std::string& id) const {
  auto run = runFor(id);
  if (!run) return std::nullopt;
  std::lock_guard lock(run->mu);
  return run->socksPort;
}

std::optional<bool> EnvironmentRunner::sharesMainTunnel(const std::string& id) const {
  auto run = runFor(id);
  if (!run) return std::nullopt;
  std::lock_guard lock(run->mu);
  return run->sharing;
}

OpenResult EnvironmentRunner::open(const SocialAccount& acc, const SocialOpenReq& req,
                                   std::unique_lock<std::mutex> accountsLock) {
  auto run = std::make_shared<SocialRun>();
  {
    std::lock_guard lock(mu_);
    if (!runs_.emplace(acc.id, run).second) return OpenResult{OpenResult::Outcome::alreadyOpen, {}, 0};
  }
  accountsLock.unlock();
  if (Error err = launch(acc, run, req)) {
    removeRun(acc.id, run);
    return OpenResult{OpenResult::Outcome::failed, std::move(err), 0};
  }
  std::lock_guard lock(run->mu);
  return OpenResult{OpenResult::Outcome::opened, {}, run->socksPort};
}

Result<EnvironmentRunner::Exit> EnvironmentRunner::chooseExit(const SocialAccount& acc) const {
  if (const std::optional<int> mainPort = mainTunnel_ ? mainTunnel_(acc.cloudOrderNo) : std::nullopt) {
    logf("social: {} sharing main tunnel (order={} socks={})", acc.id, acc.cloudOrderNo, *mainPort);
    return Exit{*mainPort, true};
  }
  if (!ops.portFree(acc.socksPort) || !ops.portFree(acc.agentPort)) {
    return Error::make(
        fmt::format("本地端口 {}/{} 被其他程序占用,请稍后重试或换个账号环境", acc.socksPort, acc.agentPort));
  }
  return Exit{acc.socksPort, false};
}

Error EnvironmentRunner::prepareProfile(const SocialAccount& acc, const std::string& tpl, int socksPort) const {
  // An id from a hand-edited file that is not a plain folder name never
  // becomes a path.
  Error err = acc.idNamesFolder ? prepareAccountProfile(acc, store_.profileDir(acc.id), tpl, socksPort)
                                : Error::make(fmt::format("账号 id {} 不能用作目录名", goQuote(acc.id)));
  return err ? Error::wrap("准备浏览器 profile 失败", err) : Error();
}

Error EnvironmentRunner::launch(const SocialAccount& acc, const std::shared_ptr<SocialRun>& run,
                                const SocialOpenReq& req) {
  ++launching_;
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{launching_};
  auto tpl = ops.templateDir();
  if (!tpl) return tpl.error();
  auto ff = ops.firefoxPath();
  if (!ff) return ff.error();
  auto exit = chooseExit(acc);
  if (!exit) return exit.error();
  {
    std::lock_guard lock(run->mu);
    run->socksPort = exit->socksPort;
    run->sharing = exit->sharing;
  }
  if (Error e = prepareProfile(acc, *tpl, exit->socksPort)) return e;
  if (Error e = stepResult(*run)) return e;
  if (!exit->sharing) {
    if (Error e = startChildAgent(acc, *run, req)) return e;
  }
  return startBrowser(acc, run, *ff);
}

Error EnvironmentRunner::startChildAgent(const SocialAccount& acc, SocialRun& run, const SocialOpenReq& req) {
  const std::string self = ops.selfPath ? ops.selfPath() : std::string();
  if (self.empty()) return Error::wrap("定位 orv-agent 失败", Error::make("executable path unavailable"));
  const std::string childAddr = fmt::format("127.0.0.1:{}", acc.agentPort);
  const std::string childSocks = fmt::format("127.0.0.1:{}", acc.socksPort);
  platform::ProcessSpec spec = ops.command(self, {});
  std::map<std::string, std::string> env = {
      {"ORV_AGENT_CHILD", "1"},
      {"ORV_AGENT_LISTEN", childAddr},
      {"ORV_AGENT_SOCKS", childSocks},
      {"ORV_AGENT_HYCONF", store_.hyConfPath(acc.id)},
      // The account's own folder: the exit first seen for the account is
      // recorded there, apart from every other account's.
      {"ORV_AGENT_DATA", store_.accountDir(acc.id)},
  };
  for (const auto& [k, v] : childAgentEnv_) env.emplace(k, v);
  spec.env = childEnv(env);
  spec.out = platform::Stdio::parentStderr;
  spec.err = platform::Stdio::parentStderr;
  spec.hidden = true;
  // It and, through it, its tunnel never outlive this agent.
  spec.endWithParent = true;
  {
    // Started and recorded in one step under the run's lock, so that a
    // close either sees the child and stops it or stops this launch first.
    std::lock_guard lock(run.mu);
    if (run.stage == SocialRun::Stage::cancelled) return closedWhileLaunching();
    auto child = platform::Process::start(spec);
    if (!child) return Error::wrap("启动子 agent 失败", child.error());
    run.agentCmd = platform::ProcessGuard(std::move(*child));
  }
  if (!platform::waitForPort(childAddr, kChildListenTimeout, ops.acceptProbe, kListenPollPeriod)) {
    stopChildAgent(run);
    return stepResult(run, Error::make(fmt::format("子 agent 未能监听 {}", childAddr)));
  }
  if (Error e = stepResult(run)) return e;
  if (Error e = ops.childConnect(childAddr, {{"erp", req.erp}, {"order_no", acc.cloudOrderNo}, {"token", req.token}})) {
    stopChildAgent(run);
    return stepResult(run, Error::wrap("建立出口隧道失败", e));
  }
  return {};
}

Error EnvironmentRunner::startBrowser(const SocialAccount& acc, const std::shared_ptr<SocialRun>& run,
                                      const std::string& firefox) {
  platform::ProcessSpec spec =
      ops.command(firefox, {"-no-remote", "-profile", store_.profileDir(acc.id), statusPageURL(listenAddr_, acc.id),
                            acc.defaultUrl.empty() ? std::string("about:blank") : acc.defaultUrl});
  spec.env = childEnv({
      {"MOZ_REQUESTED_LOCALES", "zh-CN"},
      {"TZ", acc.timezone.empty() ? std::string("UTC") : acc.timezone},
  });
  spec.out = platform::Stdio::parentStderr;
  spec.err = platform::Stdio::parentStderr;
  spec.hidden = true;
  {
    std::unique_lock lock(run->mu);
    if (run->stage == SocialRun::Stage::cancelled) {
      lock.unlock();
      stopChildAgent(*run);
      return closedWhileLaunching();
    }
    auto browser = platform::Process::start(spec);
    if (!browser) {
      lock.unlock();
      stopChildAgent(*run);
      return Error::wrap("启动浏览器失败", browser.error());
    }
    run->ffCmd = std::make_shared<platform::ProcessGuard>(std::move(*browser));
    run->stage = SocialRun::Stage::open;
  }
  startWatcher(acc.id, run);
  return {};
}

void EnvironmentRunner::startWatcher(const std::string& id, const std::shared_ptr<SocialRun>& run) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<platform::ProcessGuard> browser;
  {
    std::lock_guard lock(run->mu);
    browser = run->ffCmd;
  }
  std::lock_guard lock(watchersMu_);
  // Finished watchers are joined here, so the list stays as long as the
  // number of open environments.
  watchers_.remove_if([](const Watcher& w) { return w.done->load(); });
  watchers_.push_back(Watcher{done, std::jthread([this, id, run, browser, done] {
                               (void)(*browser)->wait();
                               logf("social: firefox for {} exited, cleaning up", id);
                               removeRun(id, run);
                               done->store(true);
                             })});
}

bool EnvironmentRunner::close(const std::string& id) {
  auto run = runFor(id);
  if (!run) return false;
  endRun(id, run);
  return true;
}

void EnvironmentRunner::endRun(const std::string& id, const std::shared_ptr<SocialRun>& run) {
  std::shared_ptr<platform::ProcessGuard> browser;
  {
    std::lock_guard lock(run->mu);
    browser = run->ffCmd;
    // A launch still under way stops at its next step and starts nothing
    // more, so no browser or child agent is left running outside `runs_`.
    if (!browser) run->stage = SocialRun::Stage::cancelled;
  }
  if (browser) {
    (void)(*browser)->kill();  // the exit watcher does the rest
  } else {
    removeRun(id, run);
  }
}

void EnvironmentRunner::removeRun(const std::string& id, const std::shared_ptr<SocialRun>& run) {
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it != runs_.end() && it->second == run) runs_.erase(it);
  }
  stopChildAgent(*run);
}

void EnvironmentRunner::stopChildAgent(SocialRun& run) {
  platform::ProcessGuard child;
  {
    std::lock_guard lock(run.mu);
    child = std::move(run.agentCmd);
  }
  // Never through the child's port: by now it may serve the child agent of
  // a newer open of the same account. The child stops its tunnel on the
  // polite end, and the tunnel is tied to the child for the forced one.
  child.reset();
}

EnvironmentRunner::~EnvironmentRunner() { (void)endAll(std::chrono::milliseconds(0)); }

size_t EnvironmentRunner::endAll(std::chrono::milliseconds limit) {
  std::vector<std::pair<std::string, std::shared_ptr<SocialRun>>> open;
  {
    std::lock_guard lock(mu_);
    open.assign(runs_.begin(), runs_.end());
  }
  for (auto& [id, run] : open) endRun(id, run);
  std::list<Watcher> all;
  {
    std::lock_guard lock(watchersMu_);
    all.swap(watchers_);
  }
  all.clear();  // joins every watcher; each ends once its browser is gone
  // A launch under way was cancelled: it stops what it started and removes
  // its run on its own thread.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (runs_.empty() && launching_.load() == 0) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return open.size();
}

}  // namespace orv::agent::social
