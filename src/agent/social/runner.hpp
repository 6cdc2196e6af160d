#pragma once
// The environment runner: opens account environments (profile, child agent
// with its own tunnel or a share of the main tunnel, browser), watches each
// browser for its end and tears the environment down. It owns the table of
// open environments (`runs`) and every child process in it.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/settings.hpp"
#include "agent/social/store.hpp"
#include "common/error.hpp"
#include "platform/process.hpp"

namespace orv::agent::social {

// One open (or launching) environment. The launch fills it on its own task;
// close, egress and teardown read it from other tasks, so every field is read
// and written under `mu`.
struct SocialRun {
  enum class Stage { launching, open, cancelled };

  mutable std::mutex mu;
  Stage stage = Stage::launching;
  // The child agent, or none. Whoever stops it takes it out first, so it is
  // stopped exactly once however many ways out race for it.
  platform::ProcessGuard agentCmd;
  // The browser, or none; shared with its exit watcher.
  std::shared_ptr<platform::ProcessGuard> ffCmd;
  int socksPort = 0;  // 0 until the launch has decided

  int socksPortNow() const {
    std::lock_guard lock(mu);
    return socksPort;
  }
};

// Body of the open request; never stored.
struct SocialOpenReq {
  std::string erp;
  std::string token;
};
Result<SocialOpenReq> decodeOpenReq(std::string_view body);

// The environment of a child process: our own environment without any
// ORV_AGENT_* entry, TZ or MOZ_REQUESTED_LOCALES, plus `extra`.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra);
// Whether a TCP listener can be opened on 127.0.0.1:port.
bool tcpPortFree(int port);
// Whether something accepts connections at `addr` before `timeout` ends.
bool waitListenLoop(const std::string& addr, std::chrono::milliseconds timeout);
// POSTs the connect payload to the child agent's /connect.
Error socialChildConnect(const std::string& addr, const std::map<std::string, std::string>& payload);
// "http://" + listenAddr + "/social/status?id=" + the id escaped for a query.
std::string statusPageURL(const std::string& listenAddr, const std::string& id);

class EnvironmentRunner {
 public:
  // `store` gives the folders of each account; it outlives the runner.
  explicit EnvironmentRunner(const AccountStore& store) : store_(store) {}
  ~EnvironmentRunner();  // endAll() without waiting for launches
  EnvironmentRunner(const EnvironmentRunner&) = delete;
  EnvironmentRunner& operator=(const EnvironmentRunner&) = delete;

  // Replaceable operations; the launch calls only these.
  std::function<platform::ProcessSpec(const std::string& program, const std::vector<std::string>& args)> command;
  std::function<bool(int port)> portFree;
  std::function<bool(const std::string& addr, std::chrono::milliseconds timeout)> waitListen;
  std::function<Error(const std::string& addr, const std::map<std::string, std::string>& payload)> childConnect;
  std::function<Result<std::string>()> firefoxPath;
  std::function<Result<std::string>()> templateDir;
  // The main tunnel's SOCKS5 port when it is up for the order.
  std::function<std::optional<int>(const std::string& orderNo)> mainTunnel;
  std::function<std::string()> selfPath;  // our own program file; empty when unknown

  std::string listenAddr = kDefaultListenAddr;  // the main agent's API, for the status page address

  // Records `run` as the environment of `id`; false when one is already there.
  bool reserve(const std::string& id, const std::shared_ptr<SocialRun>& run);
  bool isOpen(const std::string& id) const;
  std::shared_ptr<SocialRun> runFor(const std::string& id) const;

  // Starts the environment of `acc` into `run`, which reserve recorded. On
  // error whatever was started is stopped again; the caller removes the run.
  Error launch(const SocialAccount& acc, const std::shared_ptr<SocialRun>& run, const SocialOpenReq& req);
  // Ends the environment of `id`: its browser (the exit watcher does the
  // rest), or a launch still under way. False when none is open.
  bool close(const std::string& id);
  void removeRun(const std::string& id, const std::shared_ptr<SocialRun>& run);
  // Ends every environment it knows (browsers; child agents and their
  // tunnels with them), joins the watchers, and waits, up to `limit`, for
  // launches still under way to give up theirs. How many there were.
  size_t endAll(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Stops the run's child agent, if it still has one, through its own
  // process: a polite end (it stops its tunnel), a forced one after the grace.
  void stopChildAgent(SocialRun& run);
  Error prepareProfile(const SocialAccount& acc, const std::string& tpl, int socksPort);

 private:
  void startWatcher(const std::string& id, const std::shared_ptr<SocialRun>& run);
  // Ends the browser of `run`, or cancels a launch that has none yet.
  void endRun(const std::string& id, const std::shared_ptr<SocialRun>& run);

  const AccountStore& store_;
  mutable std::mutex mu_;  // guards runs_; taken after the account manager's lock, never before
  std::map<std::string, std::shared_ptr<SocialRun>> runs_;
  std::atomic<int> launching_{0};  // launch calls under way

  struct Watcher {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex watchersMu_;
  std::list<Watcher> watchers_;
};

}  // namespace orv::agent::social
