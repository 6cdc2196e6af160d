// Opening and closing account environments: the child agent, the browser,
// the exit watcher and the teardown.
#include <fmt/format.h>

#include <thread>

#include "agent/agent.hpp"
#include "agent/reply.hpp"
#include "agent/social/social.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/portprobe.hpp"

namespace orv::agent::social {
namespace {

// Together with the two values below this bounds the wait for a child: if each probe used its full
// 300 ms and was followed by the 200 ms pause, 8 s would allow 16 probes.
constexpr auto kChildListenTimeout = std::chrono::seconds(8);
constexpr auto kListenProbeLimit = std::chrono::milliseconds(300);
constexpr auto kListenPollPeriod = std::chrono::milliseconds(200);
constexpr auto kChildConnectTimeout = std::chrono::seconds(60);
// Short because the reply is ignored and the child is killed right afterwards.
constexpr auto kChildDisconnectTimeout = std::chrono::seconds(2);

std::string pathID(const httplib::Request& req) { return req.matches.size() > 1 ? req.matches[1].str() : ""; }

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// What a launch answers when a close has arrived while it was still running.
Error closedWhileLaunching() { return Error::make("该账号环境已关闭"); }

// The answer may be out of date once the lock is released. It serves to give up early between
// steps; the code that starts a process checks the stage again under the lock it starts it with.
bool isCancelled(const SocialRun& run) {
  std::lock_guard lock(run.mu);
  return run.stage == SocialRun::Stage::cancelled;
}

}  // namespace

// Copies this process's environment without the names the callers set themselves, then appends
// extra. Other names are not checked for duplicates, so a new kind of entry in extra needs its
// name dropped in the loop too.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (auto& entry : platform::environment()) {
    // With no '=' the whole entry counts as the name. An entry that begins with '=' has an empty
    // name and is kept.
    const auto eq = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (hasPrefix(name, "ORV_AGENT_") || name == "TZ" || name == "MOZ_REQUESTED_LOCALES") continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::string childAgentPort(const platform::ProcessSpec& cmd) {
  if (!cmd.env) return {};
  constexpr std::string_view prefix = "ORV_AGENT_LISTEN=";
  for (const auto& e : *cmd.env) {
    if (hasPrefix(e, prefix)) return e.substr(prefix.size());
  }
  return {};
}

bool tcpPortFree(int port) { return platform::tcpListenable(port); }

// The deadline is checked only before a probe, so the call can overrun by about one probe and one
// pause. A timeout of zero returns false without probing.
bool waitListenLoop(const std::string& addr, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::tcpAccepts(addr, kListenProbeLimit)) return true;
    std::this_thread::sleep_for(kListenPollPeriod);
  }
  return false;
}

// Returns an empty Error on success. The HTTP status does not decide: a JSON object with ok true
// counts as connected, and the status appears only in the fallback message.
Error socialChildConnect(const std::string& addr, const std::map<std::string, std::string>& payload) {
  json::Value body = json::Value::object();
  for (const auto& [k, v] : payload) body[k] = v;
  http::Request req;
  req.method = "POST";
  req.url = "http://" + addr + "/connect";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::dump(body);
  req.timeout = kChildConnectTimeout;
  auto resp = http::send(req);
  if (!resp) return resp.error();
  if (resp->bodyError) return resp->bodyError;

  bool ok = false;
  std::string message;
  if (auto v = json::parseFirst(resp->body); v && v->is_object()) {
    bool okField = false;
    std::string errField;
    // readField's result tests true on failure, so both fields must read cleanly before either is
    // used. Otherwise ok stays false and the start of the raw body is reported.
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

// Reserves the account's entry in runs under mu, then launches without mu, because a launch can
// wait a minute for the child's tunnel and other requests need the lock. The entry is what refuses
// a second open meanwhile.
void SocialManager::handleOpen(const httplib::Request& req, httplib::Response& res) {
  const std::string id = pathID(req);
  auto body = decodeOpenReq(req.body);
  if (!body || body->erp.empty() || body->token.empty()) {
    return writeError(res, 400, "缺少 erp/token(请先在扩展里登录)");
  }

  SocialAccount acc;
  auto run = std::make_shared<SocialRun>();
  {
    std::lock_guard lock(mu);
    auto doc = load();
    if (!doc) return writeError(res, 500, doc.error().message());
    const SocialAccount* found = findAccount(*doc, id);
    if (found == nullptr) return writeError(res, 404, "账号不存在");
    acc = *found;
    if (runs.count(id) != 0) return writeError(res, 409, "该账号环境已在运行");
    // Must share the lock with the check above, or two opens of one account could both pass it.
    runs[id] = run;
  }

  // launch can return early with its child agent still running, for example when cancelled after
  // the listen wait; removeRun stops that child as well as freeing the entry.
  if (Error err = launch(acc, run, *body)) {
    removeRun(id, run);
    logf("social: open {} failed: {}", id, err.message());
    return writeError(res, 500, err.message());
  }

  {
    std::lock_guard lock(mu);
    // The list is read again because it may have changed while mu was free. A missing account or a
    // failed save is passed over, since the environment is already open.
    if (auto doc = load()) {
      if (SocialAccount* stored = findAccount(*doc, id)) {
        stored->lastOpenedAt = nowMillis();
        save(*doc);
      }
    }
  }
  const int socksPort = run->socksPortNow();
  logf("social: opened account {} socks={}", id, socksPort);
  json::Ordered reply = json::Ordered::object();
  reply["agentPort"] = acc.agentPort;
  reply["ok"] = true;
  reply["socksPort"] = socksPort;
  writeJSON(res, 200, reply);
}

// Finds the template and browser, settles the SOCKS port, prepares the profile, brings up the
// tunnel if one is needed, and starts the browser last, so that it has a working exit from its
// first request. A close can arrive at any point, hence the repeated stage checks. An empty Error
// means the browser runs and a watcher owns the clean-up.
Error SocialManager::launch(const SocialAccount& acc, const std::shared_ptr<SocialRun>& run,
                            const SocialOpenReq& req) {
  auto tpl = templateDir();
  if (!tpl) return tpl.error();
  auto ff = firefoxPath();
  if (!ff) return ff.error();

  int socksPort = 0;
  // When the main tunnel already serves this order, the browser uses its port and no child agent
  // starts. Otherwise the account's own two ports are used.
  const auto [mainPort, sharing] = mainTunnel(acc.cloudOrderNo);
  if (sharing) {
    socksPort = mainPort;
    logf("social: {} sharing main tunnel (order={} socks={})", acc.id, acc.cloudOrderNo, socksPort);
  } else {
    socksPort = acc.socksPort;
    // The child needs both ports. The listen wait below only tests that something accepts
    // connections, so another program on the agent port would pass for the child.
    if (!portFree(acc.socksPort) || !portFree(acc.agentPort)) {
      return Error::make(fmt::format("本地端口 {}/{} 被其他程序占用,请稍后重试或换个账号环境", acc.socksPort,
                                     acc.agentPort));
    }
  }
  {
    std::lock_guard lock(run->mu);
    run->socksPort = socksPort;
  }

  if (Error e = prepareProfile(acc, *tpl, socksPort)) return Error::wrap("准备浏览器 profile 失败", e);
  if (isCancelled(*run)) return closedWhileLaunching();

  if (!sharing) {
    const std::string self = selfPath ? selfPath() : std::string();
    if (self.empty()) return Error::wrap("定位 orv-agent 失败", Error::make("executable path unavailable"));
    const std::string childAddr = fmt::format("127.0.0.1:{}", acc.agentPort);
    const std::string childSocks = fmt::format("127.0.0.1:{}", acc.socksPort);
    platform::ProcessSpec spec = command(self, {});
    // The addresses keep the child off the main agent's ports, and ORV_AGENT_CHILD stops it from
    // setting up account environments of its own.
    spec.env = childEnv({
        {"ORV_AGENT_CHILD", "1"},
        {"ORV_AGENT_LISTEN", childAddr},
        {"ORV_AGENT_SOCKS", childSocks},
        {"ORV_AGENT_HYCONF", hyConfPath(acc.id)},
        {"ORV_AGENT_DATA", std::filesystem::path(file).parent_path().string()},
    });
    spec.out = platform::Stdio::parentStderr;
    spec.err = platform::Stdio::parentStderr;
    hideWindow(spec);
    {
      // Started and recorded in one step under the run's lock, so that a
      // close either sees the child and stops it or stops this launch first.
      std::lock_guard lock(run->mu);
      if (run->stage == SocialRun::Stage::cancelled) return closedWhileLaunching();
      auto child = platform::Process::start(spec);
      if (!child) return Error::wrap("启动子 agent 失败", child.error());
      // Set together with agentCmd: stopChildAgent does nothing unless both are present.
      run->agentSpec = spec;
      run->agentCmd = std::make_shared<platform::Process>(std::move(*child));
    }
    if (!waitListen(childAddr, kChildListenTimeout)) {
      stopChildAgent(*run);
      // A close may be what ended the wait, so that is reported rather than a listen failure.
      if (isCancelled(*run)) return closedWhileLaunching();
      return Error::make(fmt::format("子 agent 未能监听 {}", childAddr));
    }
    if (isCancelled(*run)) return closedWhileLaunching();
    if (Error e = childConnect(childAddr, {{"erp", req.erp}, {"order_no", acc.cloudOrderNo}, {"token", req.token}})) {
      stopChildAgent(*run);
      if (isCancelled(*run)) return closedWhileLaunching();
      return Error::wrap("建立出口隧道失败", e);
    }
  }

  // -no-remote keeps a Firefox that is already running from taking over these pages. If it did,
  // this process would exit at once and the watcher would tear the environment down.
  platform::ProcessSpec ffSpec =
      command(*ff, {"-no-remote", "-profile", profileDir(acc.id), statusPageURL(listenAddr, acc.id),
                    acc.defaultUrl.empty() ? std::string("about:blank") : acc.defaultUrl});
  ffSpec.env = childEnv({
      {"MOZ_REQUESTED_LOCALES", "zh-CN"},
      {"TZ", acc.timezone.empty() ? std::string("UTC") : acc.timezone},
  });
  ffSpec.out = platform::Stdio::parentStderr;
  ffSpec.err = platform::Stdio::parentStderr;
  hideWindow(ffSpec);
  {
    std::unique_lock lock(run->mu);
    if (run->stage == SocialRun::Stage::cancelled) {
      // stopChildAgent locks run->mu itself, so it must be released first.
      lock.unlock();
      stopChildAgent(*run);
      return closedWhileLaunching();
    }
    auto browser = platform::Process::start(ffSpec);
    if (!browser) {
      lock.unlock();
      stopChildAgent(*run);
      return Error::wrap("启动浏览器失败", browser.error());
    }
    // From here on a close kills the browser instead of cancelling the launch.
    run->ffCmd = std::make_shared<platform::Process>(std::move(*browser));
    run->stage = SocialRun::Stage::open;
  }
  // Called after the lock is released, since it takes run->mu. If the browser has already ended,
  // the watcher's wait simply returns at once.
  startWatcher(acc.id, run);
  return {};
}

// Gives the browser a thread that waits for its exit and then removes the run. A window closed by
// the user, handleClose and the destructor thus share one clean-up path.
void SocialManager::startWatcher(const std::string& id, const std::shared_ptr<SocialRun>& run) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<platform::Process> browser;
  {
    std::lock_guard lock(run->mu);
    browser = run->ffCmd;
  }
  // Erasing a finished watcher joins its thread while this lock is held, so the thread body must
  // not take watchersMu.
  std::lock_guard lock(watchersMu);
  // Finished watchers are joined here, so the list stays as long as the
  // number of open environments.
  watchers.remove_if([](const Watcher& w) { return w.done->load(); });
  watchers.push_back(Watcher{done, std::jthread([this, id, run, browser, done] {
                               browser->wait();
                               logf("social: firefox for {} exited, cleaning up", id);
                               removeRun(id, run);
                               done->store(true);
                             })});
}

// Answers before the teardown is finished. With a browser running it only kills it, and the entry
// leaves runs once the watcher has seen the exit, so an immediate open may still get 409. Closing
// an environment that is not running is a success with closed false.
void SocialManager::handleClose(const httplib::Request& req, httplib::Response& res) {
  const std::string id = pathID(req);
  auto run = runFor(id);
  auto reply = [&res](bool closed) {
    json::Ordered o = json::Ordered::object();
    o["closed"] = closed;
    o["ok"] = true;
    writeJSON(res, 200, o);
  };
  if (!run) return reply(false);

  std::shared_ptr<platform::Process> browser;
  {
    std::lock_guard lock(run->mu);
    browser = run->ffCmd;
    // A launch still under way stops at its next step and starts nothing
    // more, so no browser or child agent is left running outside `runs`.
    if (!browser) run->stage = SocialRun::Stage::cancelled;
  }
  if (browser) {
    browser->kill();  // the exit watcher does the rest
  } else {
    removeRun(id, run);
  }
  reply(true);
}

// Erases the entry only if it still holds this very run: after a close during launch the account
// may have been opened again, and the old launch's clean-up must not remove the new run. The child
// is stopped outside mu because that can take seconds.
void SocialManager::removeRun(const std::string& id, const std::shared_ptr<SocialRun>& run) {
  {
    std::lock_guard lock(mu);
    auto it = runs.find(id);
    if (it != runs.end() && it->second == run) runs.erase(it);
  }
  stopChildAgent(*run);
}

// Does nothing for a run that shares the main tunnel. The disconnect request must precede the
// kill, since a killed child can no longer stop its tunnel. The run keeps its pointers, so a
// launch failure followed by removeRun repeats these steps on the same process.
void SocialManager::stopChildAgent(const SocialRun& run) {
  std::shared_ptr<platform::Process> child;
  std::string addr;
  {
    std::lock_guard lock(run.mu);
    if (!run.agentCmd || !run.agentSpec) return;
    child = run.agentCmd;
    addr = childAgentPort(*run.agentSpec);
  }
  if (!addr.empty()) {
    // The child stops its tunnel process on this request; the reply does not matter.
    http::Request req;
    req.method = "POST";
    req.url = "http://" + addr + "/disconnect";
    req.timeout = kChildDisconnectTimeout;
    (void)http::send(req);
  }
  (void)child->kill();
  (void)child->wait();
}

// Works from a copy of runs because removeRun locks mu and erases entries. Browsers are killed and
// unfinished launches cancelled before the watchers are joined; a join with the browser still
// running would block until the user closed it.
SocialManager::~SocialManager() {
  std::vector<std::pair<std::string, std::shared_ptr<SocialRun>>> open;
  {
    std::lock_guard lock(mu);
    open.assign(runs.begin(), runs.end());
  }
  for (auto& [id, run] : open) {
    std::shared_ptr<platform::Process> browser;
    {
      std::lock_guard lock(run->mu);
      browser = run->ffCmd;
      if (!browser) run->stage = SocialRun::Stage::cancelled;
    }
    if (browser) {
      browser->kill();
    } else {
      removeRun(id, run);
    }
  }
  std::list<Watcher> all;
  {
    std::lock_guard lock(watchersMu);
    // Taken out and joined here, while mu and runs still exist, because the watcher threads use
    // both in removeRun.
    all.swap(watchers);
  }
  all.clear();  // joins every watcher; each ends once its browser is gone
}

}  // namespace orv::agent::social
