// A stand-in for the vendor's ERP service, for the demo on one machine: it
// hands out the tunnel parameters of one demo order, pointing at a SOCKS5
// exit on loopback, and tells the launcher's bundle check that nothing newer
// is published.
//   orv-demo-erp -listen 127.0.0.1:0 -exit 127.0.0.1:PORT -order DEMO-0001
// ORV_DEMO_TOKEN is the bearer token it accepts and ORV_DEMO_AUTH the
// tunnel secret it hands out (from the environment, so neither shows in the
// process list). The first line on standard output is "listening on ADDR".
// With ORV_DEMO_BROKEN_UPDATE=1 it publishes a bundle whose agent cannot
// start, to show the launcher putting the previous bundle back.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "common/hostport.hpp"
#include "platform/signals.hpp"

namespace {

std::string optionValue(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == "-" + name) return argv[i + 1];
  }
  return def;
}

}  // namespace

// A bundle 99.0 whose agent is this very program: started the way the
// launcher starts its agent (no arguments), it prints its usage and exits at
// once, so the launcher rolls the update back, keeps the agent it had, and
// skips 99.0 from then on. Its tunnel program is the one already installed.
void publishBrokenUpdate(httplib::Server& server, const std::string& selfAddr) {
  auto self = orv::platform::readFile(orv::platform::executablePath());
  const std::string agent = self ? *self : std::string();
  const std::string name = "orv-agent" + std::string(orv::platform::kExeSuffix);
  server.Get("/desktop/win/broken/" + name, [agent](const httplib::Request&, httplib::Response& res) {
    res.set_content(agent, "application/octet-stream");
  });
  const nlohmann::json manifest = {
      {"version", "99.0"},
      {"files", {{{"name", name}, {"url", selfAddr + "/desktop/win/broken/" + name},
                  {"sha256", orv::platform::sha256Hex(agent)}}}}};
  server.Get("/desktop/win/bin-latest.json", [body = manifest.dump()](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  orv::logf("demo erp: publishing bundle 99.0, whose agent exits at once");
}

int main(int argc, char** argv) {
  using nlohmann::json;
  const std::string listen = optionValue(argc, argv, "listen", "127.0.0.1:0");
  const std::string exitAddr = optionValue(argc, argv, "exit", "");
  const std::string order = optionValue(argc, argv, "order", "DEMO-0001");
  const std::string token = orv::platform::getEnv("ORV_DEMO_TOKEN");
  const std::string auth = orv::platform::getEnv("ORV_DEMO_AUTH");
  const auto exitAt = orv::parseHostPort(exitAddr);
  const auto listenAt = orv::parseHostPort(listen);
  if (!exitAt || !listenAt || token.empty() || auth.empty()) {
    std::fprintf(stderr,
                 "usage: ORV_DEMO_TOKEN=... ORV_DEMO_AUTH=... %s -listen 127.0.0.1:0 -exit HOST:PORT [-order NO]\n",
                 argv[0]);
    return 2;
  }

  orv::platform::installShutdownSignals();
  httplib::Server server;
  server.Get("/api/cloud-service/hysteria", [&](const httplib::Request& req, httplib::Response& res) {
    const bool authorised = orv::platform::constantTimeEqual(req.get_header_value("Authorization"), "Bearer " + token);
    if (!authorised) {
      res.status = 401;
      res.set_content(json{{"error", "unauthorised"}}.dump(), "application/json");
      return;
    }
    const std::string asked = req.get_param_value("order_no");
    if (asked != order) {
      res.set_content(json{{"data", {{"hysteria", nullptr}, {"status", "unknown order"}}}}.dump(), "application/json");
      return;
    }
    json params = {{"host", exitAt->host}, {"port", exitAt->port}, {"auth", auth},
                   {"obfs", ""},       {"sni", ""},                   {"insecure", true}};
    res.set_content(json{{"data", {{"hysteria", params}, {"status", "ready"}}}}.dump(), "application/json");
    orv::logf("demo erp: handed out the parameters of order {}", order);
  });
  const std::string& listenHost = listenAt->host;
  const int port = listenAt->port == 0 ? server.bind_to_any_port(listenHost)
                                       : (server.bind_to_port(listenHost, listenAt->port) ? listenAt->port : -1);
  if (port <= 0) {
    orv::logf("demo erp: cannot listen on {}", listen);
    return 1;
  }
  if (orv::platform::getEnv("ORV_DEMO_BROKEN_UPDATE") == "1") {
    publishBrokenUpdate(server, "http://" + orv::joinHostPort(listenHost, static_cast<uint16_t>(port)));
  } else {
    // The launcher's bundle check: nothing newer than what is installed.
    server.Get("/desktop/win/bin-latest.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"version", "0"}, {"files", json::array()}}.dump(), "application/json");
    });
  }
  std::printf("listening on %s:%d\n", listenHost.c_str(), port);
  std::fflush(stdout);
  std::thread serving([&] { server.listen_after_bind(); });
  orv::platform::waitForShutdownSignal();
  server.stop();
  serving.join();
  return 0;
}
