// The demo's tunnel program, standing in for the Hysteria client where no
// Hysteria server exists: `client -c FILE` like the real one. It reads the
// configuration the agent wrote and serves its SOCKS5 listen address by
// carrying every connection through the SOCKS5 relay named as the server,
// presenting the configuration's auth as the password (orv-proxy's client
// side; TCP only, no QUIC, no obfuscation). It only ever talks to loopback:
// a server anywhere else is refused.
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/hostport.hpp"
#include "proxy/server.hpp"

namespace {

constexpr const char* kDemoUser = "orvane-demo";

struct TunnelConf {
  std::string server;  // host:port
  std::string auth;
  std::string listen;
};

orv::Result<TunnelConf> readConf(const std::string& path) {
  try {
    const YAML::Node doc = YAML::LoadFile(path);
    TunnelConf c;
    c.server = doc["server"].as<std::string>("");
    c.auth = doc["auth"].as<std::string>("");
    if (doc["socks5"]) c.listen = doc["socks5"]["listen"].as<std::string>("");
    if (c.server.empty() || c.listen.empty()) return orv::Error::make(path + ": server and socks5.listen are required");
    return c;
  } catch (const YAML::Exception& e) {
    return orv::Error::make(path + ": " + e.what());
  }
}

bool isLoopbackHost(const std::string& hostport) {
  const auto at = orv::parseHostPort(hostport);
  if (!at) return false;
  const std::string& host = at->host;
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "client" || std::string(argv[2]) != "-c") {
    std::fprintf(stderr, "usage: %s client -c FILE\n", argv[0]);
    return 2;
  }
  auto conf = readConf(argv[3]);
  if (!conf) {
    orv::logf("demo tunnel: {}", conf.error().message());
    return 1;
  }
  if (!isLoopbackHost(conf->server) || !isLoopbackHost(conf->listen)) {
    orv::logf("demo tunnel: refusing {} -> {}: the demo only runs on loopback", conf->listen, conf->server);
    return 1;
  }
  orv::logf("demo tunnel: SOCKS5 on {} through the demo exit {}", conf->listen, conf->server);
  orv::proxy::ProxySettings s;
  s.mode = orv::proxy::ProxyMode::client;
  s.listen = conf->listen;
  s.upstream = conf->server;
  s.user = kDemoUser;
  s.pass = conf->auth;
  return orv::proxy::runProxy(std::move(s));
}
