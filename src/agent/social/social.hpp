#pragma once
// Account environments: named, isolated browser set-ups, each with its own
// profile and its own pair of local ports, going out through the exit of one
// cloud-service order (its own child agent's tunnel, or a share of the main
// tunnel when that serves the same order).
//
// Everything goes through one SocialManager in the main agent instance. The
// accounts file is read and written whole under the manager lock `mu`; the
// table of open environments (`runs`) lives in memory only.
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/egress.hpp"
#include "common/build_config.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/process.hpp"

namespace orv::agent {

struct Agent;

namespace social {

using orv::controlledExtensionID;  // common/build_config.hpp

inline constexpr const char* kAccountsFileName = "social-accounts.json";
inline constexpr int kPortBase = 12080;    // SOCKS5 port of pair 0; its agent port is one above
inline constexpr int kPortStep = 10;
inline constexpr int kPortPairs = 200;

// The stored record of one environment. JSON keys are the field names, written
// in this order.
struct SocialAccount {
  std::string id;
  std::string platform;
  std::string displayName;
  std::string loginName;
  std::string defaultUrl;
  std::string cloudOrderNo;
  std::string serviceName;
  std::string timezone;
  std::optional<std::vector<std::string>> languages;  // null when never supplied
  int agentPort = 0;
  int socksPort = 0;
  std::string owner;
  std::string note;
  int64_t lastOpenedAt = 0;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

// The whole accounts file.
struct SocialAccountsDoc {
  int64_t version = 1;
  std::vector<SocialAccount> accounts;
};

// Body of create and update requests: the client-editable fields only.
struct SocialAccountInput {
  std::string platform;
  std::string displayName;
  std::string loginName;
  std::string defaultUrl;
  std::string cloudOrderNo;
  std::string serviceName;
  std::string timezone;
  std::optional<std::vector<std::string>> languages;
  std::string owner;
  std::string note;

  // Copies the editable fields into `acc`, trimmed except for the languages.
  void applyTo(SocialAccount& acc) const;
};

// One open (or launching) environment. The launch fills it on its own task;
// close, egress and teardown read it from other tasks, so every field is read
// and written under `mu`.
struct SocialRun {
  enum class Stage { launching, open, cancelled };

  mutable std::mutex mu;
  Stage stage = Stage::launching;
  std::optional<platform::ProcessSpec> agentSpec;  // how the child agent was started
  std::shared_ptr<platform::Process> agentCmd;     // the child agent, or none
  std::shared_ptr<platform::Process> ffCmd;        // the browser, or none
  int socksPort = 0;                               // 0 until the launch has decided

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

// JSON forms and parsers (apart from I/O so they can be tested by tables).
json::Ordered toJson(const SocialAccount& a);
json::Ordered toJson(const SocialAccountsDoc& d);
// The indented file content: two spaces, no trailing newline.
std::string encodeAccountsDoc(const SocialAccountsDoc& d);
// Reads `text` over a start document (version 1, no accounts).
Result<SocialAccountsDoc> decodeAccountsDoc(std::string_view text);
Result<SocialAccountInput> decodeAccountInput(std::string_view body);
Result<SocialOpenReq> decodeOpenReq(std::string_view body);

// "acc_" + local date of `nowMillis` (YYYYMMDD) + "_" + 8 hex digits of `rnd`.
std::string formatAccountID(int64_t nowMillis, const unsigned char rnd[4]);
// Unicode white space removed at both ends.
std::string trimSpace(std::string_view s);
// Whether `id` can name a folder directly under the accounts root: one plain
// path segment, never "." or "..", no separators or drive letters.
bool isPlainSegment(std::string_view id);
std::string firstNonEmpty(std::initializer_list<std::string_view> vals);

// The environment of a child process: our own environment without any
// ORV_AGENT_* entry, TZ or MOZ_REQUESTED_LOCALES, plus `extra`.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra);
// The value of the first ORV_AGENT_LISTEN= entry of the command's environment.
std::string childAgentPort(const platform::ProcessSpec& cmd);
// Whether a TCP listener can be opened on 127.0.0.1:port.
bool tcpPortFree(int port);
// Whether something accepts connections at `addr` before `timeout` ends.
bool waitListenLoop(const std::string& addr, std::chrono::milliseconds timeout);
// POSTs the connect payload to the child agent's /connect.
Error socialChildConnect(const std::string& addr, const std::map<std::string, std::string>& payload);
// "http://" + listenAddr + "/social/status?id=" + the id escaped for a query.
std::string statusPageURL(const std::string& listenAddr, const std::string& id);

// Finders of the profile template and the browser program, bound to the
// folder of the agent's own program file.
std::function<Result<std::string>()> defaultTemplateFinder(const std::string& binDir);
std::function<Result<std::string>()> defaultFirefoxFinder(const std::string& binDir);
bool fsExists(const std::string& p);
Error copyDirTree(const std::string& src, const std::string& dst);
Error copyFileSimple(const std::string& src, const std::string& dst);
std::string socialUserJSOverrides(const SocialAccount& acc, int socksPort);

// The status page, from values that are already HTML-escaped.
std::string socialStatusHTML(const std::string& id, const std::string& name, const std::string& region);
// `s` as a double-quoted script string that is safe inside a script element.
std::string jsString(std::string_view s);

class SocialManager {
 public:
  SocialManager() = default;
  ~SocialManager();  // ends every environment it still knows and joins its watchers
  SocialManager(const SocialManager&) = delete;
  SocialManager& operator=(const SocialManager&) = delete;

  std::mutex mu;      // guards the accounts file and `runs`; never held with the tunnel lock
  std::string file;   // dataDir/social-accounts.json
  std::string root;   // dataDir/social
  std::map<std::string, std::shared_ptr<SocialRun>> runs;

  // Replaceable operations; the launch and the handlers call only these.
  std::function<platform::ProcessSpec(const std::string& program, const std::vector<std::string>& args)> command;
  std::function<bool(int port)> portFree;
  std::function<bool(const std::string& addr, std::chrono::milliseconds timeout)> waitListen;
  std::function<Error(const std::string& addr, const std::map<std::string, std::string>& payload)> childConnect;
  std::function<Result<std::string>()> firefoxPath;
  std::function<Result<std::string>()> templateDir;
  std::function<int64_t()> nowMillis;
  std::function<std::pair<int, bool>(const std::string& orderNo)> mainTunnel;
  // Further outside-world operations of this agent.
  std::function<Error(void* buf, size_t n)> randomFill;       // cryptographic random source
  std::function<Result<EgressInfo>(const std::string& socks)> detectEgress;
  std::function<std::string()> selfPath;                      // our own program file; empty when unknown

  std::string listenAddr = "127.0.0.1:1081";  // the main agent's API, for the status page address

  // Store.
  Result<SocialAccountsDoc> load();
  Error save(const SocialAccountsDoc& doc);
  Result<std::pair<int, int>> allocatePorts(const SocialAccountsDoc& doc);  // {socks, agent}; lock held
  std::string newAccountID(int64_t nowMillis);
  static SocialAccount* findAccount(SocialAccountsDoc& doc, const std::string& id);
  std::string accountDir(const std::string& id) const;
  std::string profileDir(const std::string& id) const;
  std::string hyConfPath(const std::string& id) const;

  // Adds the eight account-environment routes to the agent's router.
  void registerRoutes(httplib::Server& srv);

  void handleList(const httplib::Request& req, httplib::Response& res);
  void handleCreate(const httplib::Request& req, httplib::Response& res);
  void handleUpdate(const httplib::Request& req, httplib::Response& res);
  void handleDelete(const httplib::Request& req, httplib::Response& res);
  void handleOpen(const httplib::Request& req, httplib::Response& res);
  void handleClose(const httplib::Request& req, httplib::Response& res);
  void handleEgress(const httplib::Request& req, httplib::Response& res);
  void handleStatusPage(const httplib::Request& req, httplib::Response& res);

  // Launch and teardown.
  Error launch(const SocialAccount& acc, const std::shared_ptr<SocialRun>& run, const SocialOpenReq& req);
  void removeRun(const std::string& id, const std::shared_ptr<SocialRun>& run);
  void stopChildAgent(const SocialRun& run);
  Error prepareProfile(const SocialAccount& acc, const std::string& tpl, int socksPort);

  std::shared_ptr<SocialRun> runFor(const std::string& id);

 private:
  void startWatcher(const std::string& id, const std::shared_ptr<SocialRun>& run);

  struct Watcher {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex watchersMu;
  std::list<Watcher> watchers;
};

// A manager for the agent data folder `dataDir`, its finders bound to
// `binDir` (the folder of the agent's own program file). `agent`, when given,
// supplies the main tunnel, the listen address and the egress detection.
std::unique_ptr<SocialManager> newSocialManager(const std::string& dataDir, const std::string& binDir,
                                                Agent* agent = nullptr);

// (port, true) when the agent's own tunnel serves `orderNo`, else (0, false).
std::pair<int, bool> mainTunnelSocksFor(Agent& agent, const std::string& orderNo);

}  // namespace social
}  // namespace orv::agent
