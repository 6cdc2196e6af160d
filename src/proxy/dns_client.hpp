#pragma once
// A stub resolver on c-ares whose every query goes to one DNS server over
// UDP (no TCP fallback, no other server, no hosts file or search list), run
// on the caller's event loop.
#include <chrono>
#include <string>

#include "common/error.hpp"
#include "proxy/asio.hpp"
#include "proxy/tcp.hpp"

namespace orv::proxy {

// c-ares' process-wide set-up, held by every owner of DNS clients for as
// long as it has any (c-ares counts the holders).
class AresLibrary {
 public:
  AresLibrary();
  ~AresLibrary();
  AresLibrary(const AresLibrary&) = delete;
  AresLibrary& operator=(const AresLibrary&) = delete;
};

class DnsClient {
 public:
  // `server` is "ip:port".
  explicit DnsClient(std::string server) : server_(std::move(server)) {}
  // A and AAAA records of `host`, within `deadline`; c-ares' sockets are
  // waited for next to the loop's other work, so a slow server holds up
  // nothing else. Errors read "lookup HOST on SERVER: reason".
  asio::awaitable<Result<IpList>> lookup(std::string host, std::chrono::milliseconds deadline) const;
  const std::string& server() const { return server_; }

 private:
  std::string server_;
};

}  // namespace orv::proxy
