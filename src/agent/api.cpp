#include "agent/api.hpp"

#include <fmt/format.h>

#include <initializer_list>

#include "agent/guard.hpp"
#include "agent/reply.hpp"
#include "agent/start_page.hpp"
#include "common/hostport.hpp"
#include "common/log.hpp"
#include "platform/resources.hpp"

namespace orv::agent {

std::string peerAddress(const http::Request& req) {
  return joinHostPort(req.remoteAddr, static_cast<uint16_t>(req.remotePort));
}

void handleConnect(Agent& agent, const http::Request& req, http::Response& res) {
  const ConnectResult r = agent.tunnel.connect(peerAddress(req), req.body);
  switch (r.failedAt) {
    case ConnectStep::none:
      break;
    case ConnectStep::busy:
      return writeError(res, 503, r.err.message());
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
  json::Value reply = r.staticConfig ? json::Value{{"ok", true}, {"mode", "static"}, {"socks", socks}}
                                     : json::Value{{"ok", true}, {"server", r.server}, {"socks", socks}};
  // A moved or unchecked exit holds the tunnel: the connect itself worked,
  // and the reply says what now waits for the user.
  if (!r.vetted) (void)agent.exitGuard.check();
  if (const ExitView v = agent.exitGuard.view(); v.moved || !v.hold.empty()) reply["exit"] = json::Value(toJson(v));
  writeJSON(res, 200, reply);
}

void handleDisconnect(Agent& agent, const http::Request& req, http::Response& res) {
  logf("disconnect request from {}", peerAddress(req));
  agent.tunnel.disconnect();
  writeJSON(res, 200, json::Value{{"ok", true}});
}

void handleStatus(Agent& agent, const http::Request& /*req*/, http::Response& res) {
  const TunnelStatus st = agent.tunnel.status();
  json::Value reply{{"ok", true}, {"active", st.active}, {"running", st.running}, {"socks", agent.settings.socksAddr}};
  // The watch's account of a program that ended without being stopped.
  reply["lastExit"] = st.lastExit ? json::Value{{"time", st.lastExit->time}, {"cause", st.lastExit->cause}} : json::Value();
  // Both flags come from one state, so at most one of them is true.
  reply["restarting"] = st.restart == RestartState::restarting;
  reply["gaveUp"] = st.restart == RestartState::gaveUp;
  reply["restarts"] = st.restarts;
  // view() runs no lookup, unlike check(), so asking for the status does not start one here.
  reply["exit"] = json::Value(toJson(agent.exitGuard.view()));
  writeJSON(res, 200, reply);
}

ExitReply exitAction(Agent& agent, ExitAction action) {
  Error err;
  // Counts only once err is set. Failures of accept and forget answer 409, a failed restart
  // included.
  int failStatus = 409;
  switch (action) {
    case ExitAction::view:
      break;
    case ExitAction::check:
      // With pinning off a skipped check is no error and "ok" stays true. A failed lookup is none
      // either; it is left to the view.
      if (agent.exitGuard.check() == ExitVerdict::skipped && agent.settings.exitPinning) {
        err = Error::make("hysteria not running");
        failStatus = 503;
      }
      break;
    case ExitAction::accept:
      err = agent.exitGuard.accept();
      break;
    case ExitAction::forget:
      err = agent.exitGuard.forget();
      break;
  }
  ExitReply r;
  r.body = json::Ordered::object();
  if (err) {
    r.status = failStatus;
    r.body["error"] = err.message();
  }
  r.body["ok"] = !err;
  // Read after the action, so the reply shows its outcome, also when it failed.
  r.body["state"] = startPageState(agent.tunnel.state(), agent.exitGuard.view());
  return r;
}

void handleStartPage(Agent& agent, const http::Request& /*req*/, http::Response& res) {
  res.status = 200;
  setPageHeaders(res);
  res.setContent(startPageHTML(agent.tunnel.state(), agent.exitGuard.view(), agent.pageToken, agent.settings.updatesStale),
                 "text/html; charset=utf-8");
}

void handleExit(Agent& agent, ExitAction action, const http::Request& req, http::Response& res) {
  if (action != ExitAction::view) logf("exit {} request from {}", req.path.substr(6), peerAddress(req));
  const ExitReply r = exitAction(agent, action);
  writeJSON(res, r.status, r.body);
}

void handleEgress(Agent& agent, const http::Request& /*req*/, http::Response& res) {
  if (!agent.tunnel.running()) return writeError(res, 503, "hysteria not running");
  // Goes past the exit guard: nothing is compared, recorded or stopped, whatever address comes
  // back.
  auto info = agent.ops.detectEgress(agent.settings.socksAddr);
  if (!info) {
    logf("egress probe failed: {}", info.error().message());
    return writeError(res, 502, info.error().message());
  }
  json::Ordered body = json::Ordered::object();
  body["egress"] = toJson(*info);
  body["ok"] = true;
  writeJSON(res, 200, body);
}

void registerTunnelRoutes(Agent& agent, http::Server& server) {
  using Fn = void (*)(Agent&, const http::Request&, http::Response&);
  using Methods = std::initializer_list<const char*>;
  // /status and /egress have always answered every method. OPTIONS never
  // gets here: the guard answers it as a preflight.
  const Methods any = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  const Methods post = {"POST"};
  const Methods get = {"GET"};
  const auto on = [&](Methods methods, const char* path, http::Handler h, http::Cost cost = http::Cost::quick) {
    for (const char* method : methods) server.route(method, path, h, cost);
  };
  const auto call = [&agent](Fn fn) -> http::Handler {
    return [&agent, fn](const http::Request& req, http::Response& res) { fn(agent, req, res); };
  };
  const auto exit = [&agent](ExitAction action) -> http::Handler {
    return [&agent, action](const http::Request& req, http::Response& res) { handleExit(agent, action, req, res); };
  };
  on(post, "/connect", call(handleConnect), http::Cost::slow);
  on(post, "/disconnect", call(handleDisconnect));
  on(any, "/egress", call(handleEgress), http::Cost::slow);
  on(any, "/status", call(handleStatus));
  on(get, "/", call(handleStartPage));
  on(get, "/start", call(handleStartPage));
  on(get, "/exit", exit(ExitAction::view));
  // A check and an accept look at the exit through the tunnel.
  on(post, "/exit/check", exit(ExitAction::check), http::Cost::slow);
  on(post, "/exit/accept", exit(ExitAction::accept), http::Cost::slow);
  on(post, "/exit/forget", exit(ExitAction::forget));
}

std::unique_ptr<http::Server> newAgentServer() {
  http::Limits limits;
  limits.maxBodyBytes = kMaxRequestBody;
  return std::make_unique<http::Server>(limits);
}

Result<int> bindAgentServer(Agent& agent, http::Server& server) {
  const std::string& addr = agent.settings.listenAddr;
  auto hp = parseHostPort(addr);
  if (!hp) return Error::withCause(fmt::format("listen tcp {}: invalid address", addr), hp.error());
  // Idle keep-alive connections each hold a descriptor.
  platform::raiseOpenFileLimit();
  auto bound = server.bind(hp->host, hp->port);
  if (!bound) return Error::wrap(fmt::format("listen tcp {}", addr), bound.error());
  GuardConfig cfg{agent.settings.authToken, addr, *bound, agent.pageToken};
  cfg.bodyLimit = [&server](std::string_view path) { return server.bodyLimitFor(path); };
  server.setPreRouting([cfg](const http::Request& req, http::Response& res) { return guardRequest(cfg, req, res); });
  return *bound;
}

}  // namespace orv::agent
