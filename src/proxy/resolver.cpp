#include "proxy/resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common/hostport.hpp"

namespace orv::proxy {

using clock = std::chrono::steady_clock;

std::vector<std::string> defaultDnsServers() {
  return {
      "223.5.5.5:53",     // AliDNS
      "119.29.29.29:53",  // DNSPod
      "1.1.1.1:53",       // Cloudflare
      "8.8.8.8:53",       // Google Public DNS
  };
}

Resolver::Resolver() : Resolver(Ops{}) {}
Resolver::Resolver(Ops ops) : Resolver(std::move(ops), kAttemptsPerDial, kAttemptsInFlight) {}
Resolver::Resolver(Ops ops, size_t attemptsPerDial, size_t attemptsInFlight)
    : ops(std::move(ops)), attemptsPerDial_(attemptsPerDial), attempts_(attemptsInFlight) {}
Resolver::~Resolver() { system_.waitForPending(); }

asio::awaitable<Result<IpList>> Resolver::resolve(std::string host, clock::time_point deadline) {
  // A cached answer is taken at once, without waiting for anything.
  if (auto cached = cache_.get(host, ops.clock())) co_return *cached;
  // A NUL byte would cut the name short in every resolver and quietly look
  // up a different host than the one requested.
  if (host.find('\0') != std::string::npos) co_return Error::make(fmt::format("lookup {}: no such host", host));
  auto timedOut = [&host] { return Error::make(fmt::format("lookup {}: i/o timeout", host)); };
  Error last;
  for (const auto& server : ops.dnsServers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) co_return last ? last : timedOut();
    auto got = co_await DnsClient(server).lookup(host, std::min<std::chrono::milliseconds>(kDnsLookupDeadline, left));
    if (got) {
      cache_.put(host, *got, ops.clock());
      co_return got;
    }
    last = got.error();
  }
  if (clock::now() >= deadline) co_return last ? last : timedOut();
  auto sys = co_await system_.lookup(host, ops.systemLookup, deadline);
  if (sys) {
    cache_.put(host, *sys, ops.clock());
    co_return sys;
  }
  if (last) co_return last;
  co_return sys.error();
}

Result<IpList> Resolver::resolveBlocking(const std::string& host) {
  asio::io_context io(1);
  std::optional<Result<IpList>> out;
  auto store = [](Resolver& r, std::string name, std::optional<Result<IpList>>& slot) -> asio::awaitable<void> {
    slot.emplace(co_await r.resolve(std::move(name)));
  };
  asio::co_spawn(io, store(*this, host, out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // The pool's thread that hands over an answer still touches the loop for
  // a moment after the caller may have run the handler.
  system_.waitForPendingInto(io);
  return std::move(*out);
}

asio::awaitable<Result<tcp::socket>> Resolver::dial(std::string hostport, std::chrono::milliseconds limit) {
  const auto deadline = clock::now() + limit;
  // "127.0.0.1\0evil" must not reach the address parser, which stops at the NUL.
  if (hostport.find('\0') != std::string::npos) {
    co_return Error::make(fmt::format("dial tcp {}: invalid address", hostport));
  }
  auto parsed = parseHostPort(hostport);
  if (!parsed || parseIpLiteral(parsed->host)) {
    co_return co_await dialHostPort(hostport, std::min<std::chrono::milliseconds>(kDirectDialTimeout, limit),
                                    DialLimits{attemptsPerDial_, &attempts_});
  }
  const std::string host = parsed->host;
  const uint16_t port = parsed->port;
  auto found = co_await resolve(host, deadline);
  if (!found) co_return found.error();
  std::vector<tcp::endpoint> eps;
  eps.reserve(found->size());
  for (const auto& ip : *found) eps.emplace_back(ip, port);
  co_return co_await dialEndpoints(std::move(eps), hostport, deadline, kAddressDialTimeout,
                                   DialLimits{attemptsPerDial_, &attempts_});
}

}  // namespace orv::proxy
