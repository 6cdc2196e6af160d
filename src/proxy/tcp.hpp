#pragma once
// TCP connect with a time limit and listening on host:port texts.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "proxy/asio.hpp"

namespace orv::proxy {

// The pause before the next address is tried while earlier attempts are
// still pending (the "connection attempt delay" of fast fallback).
inline constexpr std::chrono::milliseconds kAttemptStagger{250};
// Connection attempts one dial may have pending at once: a name whose
// addresses never answer costs a few descriptors, not one per address.
inline constexpr size_t kAttemptsPerDial = 2;
// Connection attempts pending across a whole server above which a dial makes
// one attempt at a time.
inline constexpr size_t kAttemptsInFlight = 1024;

// The connection attempts pending across a server (shared by its event
// loops). A dial always keeps one attempt going: a connection's own target
// costs the one descriptor a relay needs anyway. Attempts beside it, the
// overlap of fast fallback, are started only while the server has fewer
// than `limit` pending, so under a flood of targets that never answer every
// dial goes on one address at a time.
class AttemptBudget {
 public:
  explicit AttemptBudget(size_t limit) : limit_(limit) {}
  AttemptBudget(const AttemptBudget&) = delete;
  AttemptBudget& operator=(const AttemptBudget&) = delete;

  // The dial's only pending attempt: always granted.
  void takeAlone() { pending_.fetch_add(1, std::memory_order_relaxed); }
  // An attempt beside others of the same dial: granted below the limit.
  bool tryTakeBeside() {
    if (pending_.fetch_add(1, std::memory_order_relaxed) < limit_) return true;
    pending_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  // An attempt that ended (connected, failed or abandoned).
  void give() { pending_.fetch_sub(1, std::memory_order_relaxed); }
  size_t pending() const { return pending_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> pending_{0};
};

// Connects to one address. Errors read "dial tcp ADDR: reason" ("i/o timeout"
// when the limit passed first). The attempt counts against `budget` if given
// (always granted: it is the dial's only one).
asio::awaitable<Result<tcp::socket>> dialEndpoint(tcp::endpoint ep, std::chrono::milliseconds limit,
                                                  AttemptBudget* budget = nullptr);

// How many connection attempts a dial may have pending: `perDial` of its
// own, and beside its first only what `budget` (a server's) grants; without
// a budget only `perDial` bounds them.
struct DialLimits {
  size_t perDial = kAttemptsPerDial;
  AttemptBudget* budget = nullptr;
};

// Connects to the first of `eps` that answers, by fast fallback (RFC 8305):
// the addresses, families interleaved starting with the first one's, are
// tried in turn, the next one as soon as the previous attempt failed or
// `kAttemptStagger` after it started, as long as `limits` allow another
// pending attempt (else when one of the pending ends); the first connection
// made wins and the others are abandoned. Each attempt may take
// `perAttempt`, and all of it ends at `deadline`, then failing with "dial tcp
// NAME: i/o timeout". When every attempt failed first, the error is that of
// the last address tried. Runs on a loop served by one thread.
asio::awaitable<Result<tcp::socket>> dialEndpoints(std::vector<tcp::endpoint> eps, std::string name,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::chrono::milliseconds perAttempt, DialLimits limits = {});

// Connects to "host:port"; a host that is not an IP literal is looked up with
// the system's resolver and its addresses are tried by fast fallback, all
// within the one limit. An attempt counts against `limits.budget` if given.
asio::awaitable<Result<tcp::socket>> dialHostPort(std::string hostport, std::chrono::milliseconds limit,
                                                  DialLimits limits = {});

// The addresses a name stands for.
using IpList = std::vector<asio::ip::address>;

// An IP literal (IPv4 or IPv6 text, no brackets), if `host` is one.
std::optional<asio::ip::address> parseIpLiteral(const std::string& host);

// A listening socket on "host:port"; an empty host means every interface
// (IPv6 and IPv4 where the system has both). The error reads like the
// system's ("bind: Address already in use").
Result<tcp::acceptor> listenTcp(asio::io_context& io, const std::string& addr);

// "127.0.0.1:1080", "[::1]:1080".
std::string endpointText(const tcp::endpoint& ep);

}  // namespace orv::proxy
