// orv-proxy's server, as the demo exit, for the end-to-end tests: the same
// program code, except that names are looked up only at the DNS server named
// by ORV_E2E_DNS ("127.0.0.1:PORT"), so that the lookup services and test
// sites resolve to loopback servers and nothing is asked of another machine.
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "platform/env.hpp"
#include "proxy/options.hpp"
#include "proxy/resolver.hpp"

int main(int argc, char** argv) {
  const std::string dns = orv::platform::getEnv("ORV_E2E_DNS");
  orv::proxy::Resolver::Ops resolver;
  resolver.dnsServers = {dns};
  resolver.systemLookup = [](const std::string& host) -> orv::Result<orv::proxy::IpList> {
    return orv::Error::make("no system resolver in the end-to-end exit: " + host);
  };
  return orv::proxy::proxyMain(std::vector<std::string>(argv, argv + argc), std::move(resolver));
}
