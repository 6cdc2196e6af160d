// A server-mode relay on 127.0.0.1 that runs with a small, fixed limit of
// open descriptors, so a test can see what it does when they run out:
//   orv-test-lowfd-proxy LIMIT [DNS_SERVER DIAL_TIMEOUT_MS]
// With DNS_SERVER ("127.0.0.1:PORT") names are looked up there alone (the
// system's resolver is never asked) and each target may take DIAL_TIMEOUT_MS.
// Logs "listening on 127.0.0.1:PORT" once it serves, then serves until ended.
#include <chrono>
#include <cstdlib>
#include <string>

#include "common/log.hpp"
#include "platform/resources.hpp"
#include "proxy/server.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) return 2;
  const auto limit = std::strtoull(argv[1], nullptr, 10);
  if (limit == 0 || !orv::platform::lowerOpenFileLimit(limit)) {
    orv::logf("cannot lower the descriptor limit to {}", argv[1]);
    return 1;
  }
  orv::proxy::ProxySettings s;
  s.listen = "127.0.0.1:0";
  s.threads = 1;
  if (argc == 4) {
    s.resolver.dnsServers = {argv[2]};
    s.resolver.systemLookup = [](const std::string& host) -> orv::Result<orv::proxy::IpList> {
      return orv::Error::make("lookup " + host + ": not asked here");
    };
    s.dialTimeout = std::chrono::milliseconds(std::strtoll(argv[3], nullptr, 10));
  }
  auto srv = orv::proxy::ProxyServer::start(std::move(s));
  if (!srv) {
    orv::logf("listen: {}", srv.error().message());
    return 1;
  }
  orv::logf("listening on {}", (*srv)->address());
  (*srv)->wait();
  return 0;
}
