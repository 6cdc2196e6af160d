#pragma once
// Account environments: named, isolated browser set-ups, each with its own
// profile and its own pair of local ports, going out through the exit of one
// cloud-service order (its own child agent's tunnel, or a share of the main
// tunnel when that serves the same order).
//
// The SocialManager is the HTTP face of the main agent instance: it owns the
// account store and the environment runner, and its routes (routes.cpp)
// turn the account requests into calls on them. Its lock serialises
// every read-change-write of the accounts file; the runner's own lock is
// taken after it, never before, and neither is ever held with the tunnel's.

#include <memory>
#include <mutex>
#include <string>

#include "agent/http_server.hpp"
#include "agent/social/host.hpp"
#include "agent/social/runner.hpp"
#include "agent/social/store.hpp"

namespace orv::agent::social {

class SocialManager {
 public:
  explicit SocialManager(EnvironmentHost host);
  SocialManager(const SocialManager&) = delete;
  SocialManager& operator=(const SocialManager&) = delete;

  // Adds the account-environment routes to the agent's router.
  void registerRoutes(http::Server& srv);

  // Removes what a save of the accounts file cut short by a forced end of an
  // earlier agent left behind. For the start of the one agent that owns the
  // file, once its API address is ours.
  void clearLeftoversOfEarlierRun();
  // Ends every environment for the end of the process, and keeps the
  // accounts file locked for good: an account change or open under way
  // takes its first step before, none after. How many there were.
  size_t endForShutdown();

  // The store and the runner, for tests that replace their operations.
  AccountStore& store() { return store_; }
  EnvironmentRunner& runner() { return runner_; }

 private:
  void handleList(const http::Request& req, http::Response& res);
  void handleCreate(const http::Request& req, http::Response& res);
  void handleUpdate(const http::Request& req, http::Response& res);
  void handleDelete(const http::Request& req, http::Response& res);
  void handleOpen(const http::Request& req, http::Response& res);
  void handleClose(const http::Request& req, http::Response& res);
  void handleEgress(const http::Request& req, http::Response& res);
  void handleStatusPage(const http::Request& req, http::Response& res);
  // Accounts in bulk (transfer.hpp) and the page that offers them.
  void handleExport(const http::Request& req, http::Response& res);
  void handleImport(const http::Request& req, http::Response& res);
  void handleAccountsPage(const http::Request& req, http::Response& res);
  // An environment as one archive (archive.hpp): out of a closed one, and
  // back in as a new account.
  void handleArchive(const http::Request& req, http::Response& res);
  void handleImportArchive(const http::Request& req, http::Response& res);
  // GET .../exit, POST .../exit/check, .../exit/accept, .../exit/forget: the
  // exit pin of the environment's tunnel (its child agent's, or the main
  // tunnel's when it shares that).
  void handleExit(const http::Request& req, http::Response& res, ExitAction action);

  const EnvironmentHost host_;
  std::mutex mu_;  // guards the accounts file; taken before the runner's lock
  AccountStore store_;
  EnvironmentRunner runner_;  // declared after the store it reads, so it ends first
};

}  // namespace orv::agent::social
