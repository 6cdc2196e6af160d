#include "agent/api.hpp"

#include <fmt/format.h>

#include <list>
#include <mutex>
#include <thread>

#include "agent/guard.hpp"
#include "agent/reply.hpp"
#include "agent/tunnel_process.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"

namespace orv::agent {
namespace {

// Runs every connection on a thread of its own, so a /connect that waits for
// the ERP service and the tunnel never delays /status or /disconnect.
// Finished threads are joined on the next enqueue and at shutdown.
class ThreadPerTask : public httplib::TaskQueue {
 public:
  ~ThreadPerTask() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reapLocked();
    auto& w = workers_.emplace_back();
    w.done = std::make_shared<std::atomic<bool>>(false);
    w.thread = std::thread([fn = std::move(fn), done = w.done] {
      fn();
      done->store(true);
    });
  }

  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
    }
    for (auto& w : all) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Worker> workers_;
};

void methodNotAllowed(httplib::Response& res) { writeError(res, 405, "method not allowed"); }

}  // namespace

std::string peerAddress(const httplib::Request& req) {
  if (req.remote_addr.find(':') != std::string::npos) return fmt::format("[{}]:{}", req.remote_addr, req.remote_port);
  return fmt::format("{}:{}", req.remote_addr, req.remote_port);
}

void handleConnect(Agent& agent, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return methodNotAllowed(res);
  std::lock_guard connectLock(agent.tunnel.connectMu);
  const Settings& s = agent.settings;
  logf("connect request from {}", peerAddress(req));

  if (const std::string staticConf = platform::getEnv("ORV_AGENT_STATIC_HYCONF"); !staticConf.empty()) {
    logf("connect using static hysteria.yaml: {}", staticConf);
    {
      std::lock_guard lock(agent.tunnel.mu);
      agent.settings.hyConfPath = staticConf;
    }
    if (Error e = restartHysteria(agent)) {
      logf("connect static hysteria failed: {}", e.message());
      return writeError(res, 500, "hysteria(static): " + e.message());
    }
    {
      std::lock_guard lock(agent.tunnel.mu);
      agent.tunnel.active = "static";
    }
    return writeJSON(res, 200, json::Value{{"ok", true}, {"mode", "static"}, {"socks", s.socksAddr}});
  }

  ConnectReq cr;
  const Error decodeErr = decodeConnectReq(req.body, cr);
  if (decodeErr || cr.ERP.empty() || cr.Token.empty()) {
    // The ERP token itself never reaches the log.
    logf("connect request invalid: err={} erp={} token_present={} order_no={}", decodeErr.message(), goQuote(cr.ERP),
         !cr.Token.empty(), goQuote(cr.OrderNo));
    return writeError(res, 400, "missing erp/token");
  }
  logf("connect order_no={} erp={}", goQuote(cr.OrderNo), cr.ERP);

  auto params = agent.fetchHysteriaFunc(cr);
  if (!params) {
    logf("fetch hysteria params failed for order_no={}: {}", goQuote(cr.OrderNo), params.error().message());
    return writeError(res, 502, params.error().message());
  }
  logf("hysteria params ok order_no={} server={}:{}", goQuote(cr.OrderNo), params->Host, params->Port);

  std::string confPath;
  {
    std::lock_guard lock(agent.tunnel.mu);
    confPath = s.hyConfPath;
  }
  if (Error e = writeHysteriaConf(*params, s.socksAddr, confPath)) {
    logf("write hysteria.yaml failed: {}", e.message());
    return writeError(res, 500, "write hysteria.yaml: " + e.message());
  }
  if (Error e = restartHysteria(agent)) {
    logf("hysteria restart failed: {}", e.message());
    return writeError(res, 500, "hysteria: " + e.message());
  }
  {
    std::lock_guard lock(agent.tunnel.mu);
    agent.tunnel.active = cr.OrderNo;
  }
  logf("connect success order_no={} socks={}", goQuote(cr.OrderNo), s.socksAddr);
  writeJSON(res, 200,
            json::Value{{"ok", true}, {"server", fmt::format("{}:{}", params->Host, params->Port)}, {"socks", s.socksAddr}});
}

void handleDisconnect(Agent& agent, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return methodNotAllowed(res);
  logf("disconnect request from {}", peerAddress(req));
  stopHysteria(agent);
  {
    std::lock_guard lock(agent.tunnel.mu);
    agent.tunnel.active.clear();
  }
  writeJSON(res, 200, json::Value{{"ok", true}});
}

void handleStatus(Agent& agent, const httplib::Request& /*req*/, httplib::Response& res) {
  std::string active;
  bool running = false;
  {
    std::lock_guard lock(agent.tunnel.mu);
    active = agent.tunnel.active;
    running = agent.tunnel.hyCmd != nullptr;
  }
  writeJSON(res, 200,
            json::Value{{"ok", true}, {"active", active}, {"running", running}, {"socks", agent.settings.socksAddr}});
}

void handleEgress(Agent& agent, const httplib::Request& /*req*/, httplib::Response& res) {
  bool running = false;
  {
    std::lock_guard lock(agent.tunnel.mu);
    running = agent.tunnel.hyCmd != nullptr;
  }
  if (!running) return writeError(res, 503, "hysteria not running");
  auto info = agent.detectEgressFunc(agent.settings.socksAddr);
  if (!info) {
    logf("egress probe failed: {}", info.error().message());
    return writeError(res, 502, info.error().message());
  }
  json::Ordered body = json::Ordered::object();
  body["egress"] = toJson(*info);
  body["ok"] = true;
  writeJSON(res, 200, body);
}

void registerTunnelRoutes(Agent& agent, httplib::Server& server) {
  const auto route = [&](const char* path, void (*handler)(Agent&, const httplib::Request&, httplib::Response&)) {
    const httplib::Server::Handler h = [&agent, handler](const httplib::Request& req, httplib::Response& res) {
      handler(agent, req, res);
    };
    // The router matches method and path; every method it knows reaches the
    // one handler, which decides for itself. HEAD goes with GET.
    server.Get(path, h);
    server.Post(path, h);
    server.Put(path, h);
    server.Patch(path, h);
    server.Delete(path, h);
    server.Options(path, h);
  };
  route("/connect", handleConnect);
  route("/disconnect", handleDisconnect);
  route("/egress", handleEgress);
  route("/status", handleStatus);
}

std::unique_ptr<httplib::Server> newAgentServer() {
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new ThreadPerTask(); };
  // The API has no time limits; the library insists on some, so a day.
  constexpr time_t kDay = 24 * 60 * 60;
  server->set_read_timeout(kDay, 0);
  server->set_write_timeout(kDay, 0);
  server->set_keep_alive_timeout(kDay);
  server->set_keep_alive_max_count(1000000);
  server->set_payload_max_length(kMaxRequestBody);
  return server;
}

Result<int> bindAgentServer(Agent& agent, httplib::Server& server) {
  const std::string& addr = agent.settings.listenAddr;
  std::string host, port;
  int p = -1;
  if (!platform::splitHostPort(addr, host, port) || port.empty() ||
      port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || (p = std::stoi(port)) > 65535) {
    return Error::make(fmt::format("listen tcp {}: invalid address", addr));
  }
  int bound = -1;
  if (p == 0) {
    bound = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, p)) {
    bound = p;
  }
  if (bound <= 0) return Error::make(fmt::format("listen tcp {}: cannot bind (address in use or not available)", addr));
  GuardConfig cfg{agent.settings.authToken, addr, bound};
  server.set_pre_routing_handler(
      [cfg](const httplib::Request& req, httplib::Response& res) { return guardRequest(cfg, req, res); });
  return bound;
}

}  // namespace orv::agent
