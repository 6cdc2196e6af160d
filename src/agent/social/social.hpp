#pragma once
// Account environments: named, isolated browser set-ups, each with its own
// profile and its own pair of local ports, going out through the exit of one
// cloud-service order (its own child agent's tunnel, or a share of the main
// tunnel when that serves the same order).
//
// The SocialManager is the HTTP face of the main agent instance: it turns the
// eight account routes into calls on the account store and the environment
// runner. Its lock `mu` serialises every read-change-write of the accounts
// file; the runner's own lock is taken after it, never before, and neither
// is ever held with the tunnel's.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/egress.hpp"
#include "agent/http_server.hpp"
#include "agent/social/profile.hpp"
#include "agent/social/runner.hpp"
#include "agent/social/status_page.hpp"
#include "agent/social/store.hpp"
#include "common/error.hpp"

namespace orv::agent {

struct Agent;

namespace social {

class SocialManager {
 public:
  explicit SocialManager(const std::string& dataDir) : store(dataDir), runner(store) {}
  SocialManager(const SocialManager&) = delete;
  SocialManager& operator=(const SocialManager&) = delete;

  std::mutex mu;  // guards the accounts file; taken before the runner's lock
  AccountStore store;
  EnvironmentRunner runner;  // declared after the store it reads, so it ends first

  // Replaceable operation of the egress route.
  std::function<Result<EgressInfo>(const std::string& socks)> detectEgress;

  // Adds the eight account-environment routes to the agent's router.
  void registerRoutes(http::Server& srv);

  void handleList(const http::Request& req, http::Response& res);
  void handleCreate(const http::Request& req, http::Response& res);
  void handleUpdate(const http::Request& req, http::Response& res);
  void handleDelete(const http::Request& req, http::Response& res);
  void handleOpen(const http::Request& req, http::Response& res);
  void handleClose(const http::Request& req, http::Response& res);
  void handleEgress(const http::Request& req, http::Response& res);
  void handleStatusPage(const http::Request& req, http::Response& res);
};

// A manager for the agent data folder `dataDir`, its finders bound to
// `binDir` (the folder of the agent's own program file). `agent`, when given,
// supplies the process commands, the main tunnel, the listen address and the
// egress detection; it outlives the manager.
std::unique_ptr<SocialManager> newSocialManager(const std::string& dataDir, const std::string& binDir,
                                                Agent* agent = nullptr);

}  // namespace social
}  // namespace orv::agent
