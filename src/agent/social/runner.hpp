#pragma once
// The environment runner: opens account environments (profile, child agent
// with its own tunnel or a share of the main tunnel, browser), watches each
// browser for its end and tears the environment down. It owns the table of
// open environments (`runs_`) and every child process in it.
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

#include "agent/social/host.hpp"
#include "agent/social/store.hpp"
#include "common/error.hpp"
#include "platform/net.hpp"
#include "platform/portprobe.hpp"
#include "platform/process.hpp"

namespace orv::agent::social {

// One open (or launching) environment. The launch fills it on its own task;
// close, egress and teardown read it from other tasks, so every field is read
// and written under `mu`. Only the runner makes and changes one.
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
  bool sharing = false;  // goes out through the main tunnel (no child agent)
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
// POSTs the connect payload to the child agent's /connect.
Error socialChildConnect(const std::string& addr, const std::map<std::string, std::string>& payload);
// "http://" + listenAddr + "/social/status?id=" + the id escaped for a query.
std::string statusPageURL(const std::string& listenAddr, const std::string& id);

// How an open ended.
struct OpenResult {
  enum class Outcome { opened, alreadyOpen, failed };
  Outcome outcome = Outcome::opened;
  Error err;           // for `failed`
  int socksPort = 0;   // for `opened`: the port the browser goes out through
};

class EnvironmentRunner {
 public:
  // Replaceable operations, each made with its default; the launch reaches
  // the outside world only through these.
  struct Ops {
    std::function<platform::ProcessSpec(const std::string& program, const std::vector<std::string>& args)> command =
        platform::commandFor;
    std::function<bool(int port)> portFree = platform::tcpListenable;
    // One look for the child agent's listener.
    platform::AcceptProbe acceptProbe = platform::tcpAccepts;
    std::function<Error(const std::string& addr, const std::map<std::string, std::string>& payload)> childConnect =
        socialChildConnect;
    std::function<Result<std::string>()> firefoxPath;  // the defaults look next to the host's binDir
    std::function<Result<std::string>()> templateDir;
    std::function<std::string()> selfPath;  // our own program file; empty when unknown
  };

  // `store` gives the folders of each account; it outlives the runner.
  EnvironmentRunner(const AccountStore& store, const EnvironmentHost& host);
  ~EnvironmentRunner();  // endAll() without waiting for launches
  EnvironmentRunner(const EnvironmentRunner&) = delete;
  EnvironmentRunner& operator=(const EnvironmentRunner&) = delete;

  Ops ops;

  // Opens the environment of `acc`, just read from the accounts file under
  // `accountsLock`. The environment is recorded before the lock is let go,
  // so a delete that takes it next sees it open; the launch (seconds: the
  // child agent's tunnel, the browser) runs without it. On failure whatever
  // was started is stopped again and the record removed.
  OpenResult open(const SocialAccount& acc, const SocialOpenReq& req, std::unique_lock<std::mutex> accountsLock);
  // Ends the environment of `id`: its browser (the exit watcher does the
  // rest), or a launch still under way. False when none is open.
  bool close(const std::string& id);
  bool isOpen(const std::string& id) const;
  // The SOCKS5 port of the open environment of `id` (0 while its launch has
  // not decided); none when it is not open.
  std::optional<int> socksPortOf(const std::string& id) const;
  // Whether the open environment of `id` shares the main tunnel; none when
  // it is not open.
  std::optional<bool> sharesMainTunnel(const std::string& id) const;
  // Ends every environment it knows (browsers; child agents and their
  // tunnels with them), joins the watchers, and waits, up to `limit`, for
  // launches still under way to give up theirs. How many there were.
  size_t endAll(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  // Where the environment goes out: a share of the main tunnel, or its own
  // child agent on the account's port pair.
  struct Exit {
    int socksPort = 0;
    bool sharing = false;
  };

  std::shared_ptr<SocialRun> runFor(const std::string& id) const;
  // Starts the environment of `acc` into `run`, already recorded. On error
  // whatever was started is stopped again; the caller removes the run.
  Error launch(const SocialAccount& acc, const std::shared_ptr<SocialRun>& run, const SocialOpenReq& req);
  Result<Exit> chooseExit(const SocialAccount& acc) const;
  Error prepareProfile(const SocialAccount& acc, const std::string& tpl, int socksPort) const;
  // The child agent, listening and connected to the order's exit.
  Error startChildAgent(const SocialAccount& acc, SocialRun& run, const SocialOpenReq& req);
  // The browser, recorded in `run` with its exit watcher.
  Error startBrowser(const SocialAccount& acc, const std::shared_ptr<SocialRun>& run, const std::string& firefox);
  void startWatcher(const std::string& id, const std::shared_ptr<SocialRun>& run);
  // Ends the browser of `run`, or cancels a launch that has none yet.
  void endRun(const std::string& id, const std::shared_ptr<SocialRun>& run);
  void removeRun(const std::string& id, const std::shared_ptr<SocialRun>& run);
  // Stops the run's child agent, if it still has one, through its own
  // process: a polite end (it stops its tunnel), a forced one after the grace.
  void stopChildAgent(SocialRun& run);

  const AccountStore& store_;
  const std::string listenAddr_;
  const std::function<std::optional<int>(const std::string& orderNo)> mainTunnel_;
  const std::vector<std::pair<std::string, std::string>> childAgentEnv_;
  mutable std::mutex mu_;  // guards runs_; taken after the accounts lock, never before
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
