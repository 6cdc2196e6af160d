#pragma once
// Small helpers shared by the account-environment unit tests.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "agent/agent.hpp"
#include "common/json.hpp"

namespace orv::agent::social::testutil {

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "social-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Brings the agent's tunnel up for `order` through a real /connect: the
// test sleeper stands in for the tunnel program, the ERP answer and the
// listener check are replaced, hysteria.yaml goes to `confPath`.
inline ConnectResult bringTunnelUp(Agent& agent, const std::string& order, const std::string& confPath) {
  agent.settings.hysteria = std::string(ORV_TEST_BIN_DIR) + "/orv-test-sleeper";
  agent.settings.hyConfPath = confPath;
  Tunnel::Ops& ops = agent.tunnel.ops;
  ops.commandFactory = defaultCommand;
  ops.portListeningFunc = [](const std::string&) { return true; };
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
