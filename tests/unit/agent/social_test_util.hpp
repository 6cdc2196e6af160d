#pragma once
// Small helpers shared by the account-environment unit tests.
#include "platform/env.hpp"
#include "testkit.hpp"

#include "agent/agent.hpp"
#include "common/json.hpp"

namespace orv::agent::social::testutil {

using testkit::readAll;
using testkit::TempDir;
using testkit::writeAll;

// Brings the agent's tunnel up for `order` through a real /connect: the
// test sleeper stands in for the tunnel program, the ERP answer and the
// listener check are replaced, hysteria.yaml goes to `confPath`.
inline ConnectResult bringTunnelUp(Agent& agent, const std::string& order, const std::string& confPath) {
  agent.settings.hysteria = testkit::testProgram("orv-test-sleeper");
  agent.settings.hyConfPath = confPath;
  Tunnel::Ops& ops = agent.tunnel.ops;
  ops.commandFactory = platform::commandFor;
  ops.acceptProbe = [](const std::string&, std::chrono::milliseconds) { return true; };
  ops.hysteriaCleanupFunc = [](const std::string&) { return Error(); };
  ops.fetchHysteriaFunc = [](const ConnectReq&) -> Result<HysteriaParams> {
    HysteriaParams p;
    p.Host = "127.0.0.1";
    p.Port = 1;
    p.Auth = "test";
    return p;
  };
  const json::Value body{{"erp", "http://127.0.0.1:1"}, {"token", "t"}, {"order_no", order}};
  return agent.tunnel.connect("test", json::dump(body));
}

}  // namespace orv::agent::social::testutil
