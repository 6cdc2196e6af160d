// Test program standing in for the Hysteria client: `client -c FILE`.
// Reads "socks5: listen:" and "server:" from FILE and serves SOCKS5 without
// authentication on the listen address with orv-proxy's own server. Every
// target, name or address, is sent to a loopback service chosen by the
// target's port from ORV_FAKE_TUNNEL_ROUTES ("80=127.0.0.1:A,443=127.0.0.1:B"),
// so nothing is ever resolved or reached beyond loopback; a port without a
// route is answered with reply 05. An entry "HOST/PORT=..." applies only when
// the configuration's server host is HOST and wins over the plain one: one
// program stands in for tunnels to several exits.
// The server host picks a behaviour: "exits.invalid" exits at once with
// status 3, "never-listens.invalid" sleeps without listening. A file FILE.exit
// beside the configuration, while it exists, makes every start exit at once
// with the code written in it (a tunnel that keeps failing on the same file).
// It serves until it is ended: what ends it with its agent, even one ended by
// force, is the agent's own tie to it, which the tests check.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/stdio.hpp"
#include "proxy/server.hpp"
#include "proxy/tcp.hpp"

namespace {

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\"");
  const auto b = s.find_last_not_of(" \t\"\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::map<std::string, std::string> parseRoutes(const char* text) {
  std::map<std::string, std::string> routes;
  std::stringstream ss(text != nullptr ? text : "");
  std::string item;
  while (std::getline(ss, item, ',')) {
    const auto eq = item.find('=');
    if (eq != std::string::npos) routes[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return routes;
}

[[noreturn]] void serveUntilEnded() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  orv::platform::setBinaryStdio();
  using namespace orv;
  using namespace orv::proxy;
  // The configuration's folder may be named in Chinese: the arguments and the
  // files go through the platform's UTF-8 conversion.
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (args.size() != 4 || args[1] != "client" || args[2] != "-c") {
    std::fprintf(stderr, "usage: fake-tunnel client -c FILE\n");
    return 2;
  }
  if (auto exitSwitch = platform::readFile(args[3] + ".exit")) {
    int code = 1;
    std::istringstream(*exitSwitch) >> code;
    std::fprintf(stderr, "fake tunnel: told to exit with %d\n", code);
    return code;
  }
  auto confText = platform::readFile(args[3]);
  std::istringstream conf(confText ? *confText : std::string());
  std::string line, listen, server;
  bool inSocks = false;
  while (std::getline(conf, line)) {
    if (line.rfind("server:", 0) == 0) server = trim(line.substr(7));
    if (line.rfind("socks5:", 0) == 0) inSocks = true;
    if (inSocks && line.find("listen:") != std::string::npos) listen = trim(line.substr(line.find("listen:") + 7));
  }
  std::fprintf(stderr, "fake tunnel: server=%s listen=%s\n", server.c_str(), listen.c_str());
  if (server.rfind("exits.invalid:", 0) == 0) return 3;
  if (server.rfind("never-listens.invalid:", 0) == 0) serveUntilEnded();
  if (listen.empty()) return 2;

  std::map<std::string, std::string> all = parseRoutes(std::getenv("ORV_FAKE_TUNNEL_ROUTES"));
  const std::string host = server.substr(0, server.rfind(':'));
  std::map<std::string, std::string> mine;
  for (const auto& [key, target] : all) {
    if (key.find('/') == std::string::npos) mine.emplace(key, target);
  }
  for (const auto& [key, target] : all) {
    if (key.rfind(host + "/", 0) == 0) mine[key.substr(host.size() + 1)] = target;
  }
  auto routes = std::make_shared<const std::map<std::string, std::string>>(std::move(mine));
  ProxySettings s;
  s.listen = listen;
  s.threads = 1;
  s.dial = [routes](std::string hostport) -> asio::awaitable<Result<tcp::socket>> {
    const auto colon = hostport.rfind(':');
    const auto it = colon == std::string::npos ? routes->end() : routes->find(hostport.substr(colon + 1));
    if (it == routes->end()) co_return Error::make("no route for " + hostport);
    co_return co_await dialHostPort(it->second, std::chrono::seconds(5));
  };
  auto started = ProxyServer::start(std::move(s));
  if (!started) {
    std::fprintf(stderr, "fake tunnel: listen %s: %s\n", listen.c_str(), started.error().message().c_str());
    return 4;
  }
  serveUntilEnded();
}
