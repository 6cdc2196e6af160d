#include "agent/api.hpp"

#include <fmt/format.h>

#include <list>
#include <mutex>
#include <thread>

#include "agent/guard.hpp"
#include "agent/reply.hpp"
#include "common/hostport.hpp"
#include "common/log.hpp"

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
  return joinHostPort(req.remote_addr, static_cast<uint16_t>(req.remote_port));
}

void handleConnect(Agent& agent, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return methodNotAllowed(res);
  const ConnectResult r = agent.tunnel.connect(peerAddress(req), req.body);
  switch (r.failedAt) {
    case ConnectStep::none:
      break;
    case ConnectStep::request:
      return writeError(res, 400, "missing erp/token");
    case ConnectStep::parameters:
      return writeError(res, 502, r.err.message());
    case ConnectStep::configFile:
      return writeError(res, 500, "write hysteria.yaml: " + r.err.message());
    case ConnectStep::program:
      return writeError(res, 500, (r.staticConfig ? "hysteria(static): " : "hysteria: ") + r.err.message());
  }
  const std::string& socks = agent.settings.socksAddr;
  if (r.staticConfig) return writeJSON(res, 200, json::Value{{"ok", true}, {"mode", "static"}, {"socks", socks}});
  writeJSON(res, 200, json::Value{{"ok", true}, {"server", r.server}, {"socks", socks}});
}

void handleDisconnect(Agent& agent, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return methodNotAllowed(res);
  logf("disconnect request from {}", peerAddress(req));
  agent.tunnel.disconnect();
  writeJSON(res, 200, json::Value{{"ok", true}});
}

void handleStatus(Agent& agent, const httplib::Request& /*req*/, httplib::Response& res) {
  const TunnelStatus st = agent.tunnel.status();
  writeJSON(res, 200,
            json::Value{{"ok", true}, {"active", st.active}, {"running", st.running}, {"socks", agent.settings.socksAddr}});
}

void handleEgress(Agent& agent, const httplib::Request& /*req*/, httplib::Response& res) {
  if (!agent.tunnel.running()) return writeError(res, 503, "hysteria not running");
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
  auto hp = parseHostPort(addr);
  if (!hp) return Error::withCause(fmt::format("listen tcp {}: invalid address", addr), hp.error());
  int bound = -1;
  if (hp->port == 0) {
    bound = server.bind_to_any_port(hp->host);
  } else if (server.bind_to_port(hp->host, hp->port)) {
    bound = hp->port;
  }
  if (bound <= 0) return Error::make(fmt::format("listen tcp {}: cannot bind (address in use or not available)", addr));
  GuardConfig cfg{agent.settings.authToken, addr, bound};
  server.set_pre_routing_handler(
      [cfg](const httplib::Request& req, httplib::Response& res) { return guardRequest(cfg, req, res); });
  return bound;
}

}  // namespace orv::agent
