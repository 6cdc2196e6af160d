#include "proxy/tcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "common/hostport.hpp"
#include "platform/listen_socket.hpp"

namespace orv::proxy {

namespace {

Error dialError(const std::string& addr, const std::string& reason) {
  return Error::make(fmt::format("dial tcp {}: {}", addr, reason));
}

}  // namespace

std::optional<asio::ip::address> parseIpLiteral(const std::string& host) {
  error_code ec;
  // Zone suffixes ("fe80::1%eth0") are names to the resolver, not literals.
  if (host.find('%') != std::string::npos) return std::nullopt;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return addr;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

namespace {

// Holds one attempt of `budget` (if any) until it ends.
struct AttemptHold {
  explicit AttemptHold(AttemptBudget* b) : budget(b) {
    if (budget != nullptr) budget->takeAlone();
  }
  ~AttemptHold() {
    if (budget != nullptr) budget->give();
  }
  AttemptHold(const AttemptHold&) = delete;
  AttemptHold& operator=(const AttemptHold&) = delete;
  AttemptBudget* budget;
};

}  // namespace

asio::awaitable<Result<tcp::socket>> dialEndpoint(tcp::endpoint ep, std::chrono::milliseconds limit,
                                                  AttemptBudget* budget) {
  auto ex = co_await asio::this_coro::executor;
  const AttemptHold hold(budget);
  tcp::socket sock(ex);
  // The limit cancels the connect. The timer's handler touches the socket
  // only when the time really ran out; then this task lets that handler run
  // before going on, so it never sees a socket that has moved away.
  asio::steady_timer timer(ex, limit);
  timer.async_wait([&sock](const error_code& expired) {
    if (!expired) sock.cancel();
  });
  error_code ec;
  co_await sock.async_connect(ep, nothrow(ec));
  if (timer.cancel() == 0) {
    co_await asio::post(ex, asio::use_awaitable);
    if (ec == asio::error::operation_aborted) co_return dialError(endpointText(ep), "i/o timeout");
  }
  if (ec) co_return dialError(endpointText(ep), "connect: " + ec.message());
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  co_return std::move(sock);
}

namespace {

// RFC 8305's order: the families take turns, the first address's first, and
// each family keeps the order it was given in.
std::vector<tcp::endpoint> interleaveFamilies(const std::vector<tcp::endpoint>& eps) {
  if (eps.empty()) return {};
  const bool firstV6 = eps.front().address().is_v6();
  std::vector<tcp::endpoint> same;
  std::vector<tcp::endpoint> other;
  for (const auto& ep : eps) (ep.address().is_v6() == firstV6 ? same : other).push_back(ep);
  std::vector<tcp::endpoint> out;
  out.reserve(eps.size());
  for (size_t i = 0; i < same.size() || i < other.size(); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

// One pending connect of a race.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : sock(ex) {}
  tcp::socket sock;
  std::chrono::steady_clock::time_point giveUpAt;
  bool pending = true;
  bool timedOut = false;
};

}  // namespace

asio::awaitable<Result<tcp::socket>> dialEndpoints(std::vector<tcp::endpoint> eps, std::string name,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::chrono::milliseconds perAttempt, DialLimits limits) {
  using clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  eps = interleaveFamilies(eps);
  if (eps.empty()) co_return dialError(name, "no addresses");
  // The attempts' handlers wake this task through `wake`; they all run on
  // this task's loop, and this task waits for every one of them before it
  // ends, so they may point into its frame.
  asio::steady_timer wake(ex);
  std::vector<std::unique_ptr<Attempt>> attempts;
  std::vector<Error> errors(eps.size());
  size_t pending = 0;
  std::optional<size_t> winner;
  bool exhausted = false;  // every address tried and failed
  auto nextStart = clock::now();
  for (;;) {
    const auto now = clock::now();
    if (winner || now >= deadline) break;
    // Give up on attempts past their own time.
    for (size_t i = 0; i < attempts.size(); ++i) {
      auto& a = *attempts[i];
      if (a.pending && !a.timedOut && now >= a.giveUpAt) {
        a.timedOut = true;
        error_code ignored;
        a.sock.cancel(ignored);
      }
    }
    // Another attempt when none is pending, or after the pause while fewer
    // than this dial's share are, and the server has room for one beside.
    bool start = attempts.size() < eps.size() &&
                 (pending == 0 || (now >= nextStart && pending < std::max<size_t>(limits.perDial, 1)));
    if (start && limits.budget != nullptr) {
      if (pending == 0) {
        limits.budget->takeAlone();
      } else if (!limits.budget->tryTakeBeside()) {
        // The server is at its limit: ask again after another pause, or
        // go on as soon as this dial's pending attempt ends.
        start = false;
        nextStart = now + kAttemptStagger;
      }
    }
    if (start) {
      const size_t i = attempts.size();
      auto a = std::make_unique<Attempt>(ex);
      a->giveUpAt = std::min(now + perAttempt, deadline);
      Attempt* raw = a.get();
      attempts.push_back(std::move(a));
      ++pending;
      nextStart = now + kAttemptStagger;
      raw->sock.async_connect(eps[i], [&, raw, i](const error_code& ec) {
        raw->pending = false;
        --pending;
        if (limits.budget != nullptr) limits.budget->give();
        if (!ec && !winner) {
          winner = i;
        } else if (raw->timedOut && ec == asio::error::operation_aborted) {
          errors[i] = dialError(endpointText(eps[i]), "i/o timeout");
        } else if (ec) {
          errors[i] = dialError(endpointText(eps[i]), "connect: " + ec.message());
        }
        // A cancelled connect still waits for its answer in the system, and
        // holds its descriptor, until the socket is closed: the attempt's
        // share goes back only with both.
        if (winner != i) {
          error_code ignored;
          raw->sock.close(ignored);
        }
        wake.cancel();
      });
      continue;
    }
    if (pending == 0) {
      exhausted = true;
      break;
    }
    auto wakeAt = deadline;
    // (At this dial's share, only an ending attempt makes room: that wakes it.)
    if (attempts.size() < eps.size() && pending < std::max<size_t>(limits.perDial, 1)) {
      wakeAt = std::min(wakeAt, nextStart);
    }
    for (const auto& a : attempts) {
      if (a->pending && !a->timedOut) wakeAt = std::min(wakeAt, a->giveUpAt);
    }
    wake.expires_at(wakeAt);
    error_code woken;
    co_await wake.async_wait(nothrow(woken));
  }
  // The losers are abandoned; their handlers run before this frame ends.
  for (size_t i = 0; i < attempts.size(); ++i) {
    if (attempts[i]->pending) {
      error_code ignored;
      attempts[i]->sock.cancel(ignored);
    }
  }
  while (pending > 0) {
    wake.expires_at(clock::time_point::max());
    error_code woken;
    co_await wake.async_wait(nothrow(woken));
  }
  if (winner) {
    tcp::socket sock = std::move(attempts[*winner]->sock);
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    co_return std::move(sock);
  }
  if (exhausted) co_return errors.back();
  co_return dialError(name, "i/o timeout");
}

asio::awaitable<Result<tcp::socket>> dialHostPort(std::string hostport, std::chrono::milliseconds limit,
                                                  DialLimits limits) {
  auto parsed = parseHostPort(hostport);
  if (!parsed) co_return dialError(hostport, "invalid address");
  const std::string host = parsed->host;
  const uint16_t port = parsed->port;
  const std::string portText = std::to_string(port);
  if (const auto ip = parseIpLiteral(host)) {
    co_return co_await dialEndpoint(tcp::endpoint(*ip, port), limit, limits.budget);
  }

  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  tcp::resolver resolver(ex);
  // The limit cancels the lookup; as in dialEndpoint, its handler touches
  // the resolver only when the time really ran out, and runs before this
  // task goes on.
  bool expired = false;
  asio::steady_timer timer(ex, limit);
  timer.async_wait([&resolver, &expired](const error_code& cancelled) {
    if (cancelled) return;
    expired = true;
    resolver.cancel();
  });
  error_code ec;
  auto results = co_await resolver.async_resolve(host, portText, tcp::resolver::numeric_service, nothrow(ec));
  if (timer.cancel() == 0) co_await asio::post(ex, asio::use_awaitable);
  if (expired) co_return dialError(hostport, "i/o timeout");
  if (ec) co_return dialError(hostport, "lookup " + host + ": " + ec.message());
  std::vector<tcp::endpoint> eps;
  for (const auto& entry : results) eps.push_back(entry.endpoint());
  co_return co_await dialEndpoints(std::move(eps), hostport, deadline, limit, limits);
}

Result<tcp::acceptor> listenTcp(asio::io_context& io, const std::string& addr) {
  auto parsed = parseHostPort(addr);
  if (!parsed) return Error::make(fmt::format("listen tcp {}: invalid address", addr));
  const std::string& host = parsed->host;
  const uint16_t port = parsed->port;
  const std::string portText = std::to_string(port);
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), port);  // dual-stack where IPv6 exists
    candidates.emplace_back(tcp::v4(), port);
  } else if (const auto ip = parseIpLiteral(host)) {
    candidates.emplace_back(*ip, port);
  } else {
    tcp::resolver resolver(io);
    error_code ec;
    auto results = resolver.resolve(host, portText, tcp::resolver::numeric_service, ec);
    if (ec) return Error::make(fmt::format("listen tcp {}: lookup {}: {}", addr, host, ec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  Error last = Error::make(fmt::format("listen tcp {}: no addresses", addr));
  for (const auto& ep : candidates) {
    tcp::acceptor acc(io);
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = Error::make(fmt::format("listen tcp {}: socket: {}", addr, ec.message()));
      continue;
    }
    if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    // A restart can take its address at once, yet no other program can
    // take it while this one listens.
    platform::setExclusiveListenOptions(static_cast<intptr_t>(acc.native_handle()));
    acc.bind(ep, ec);
    if (ec) {
      last = Error::make(fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
      if (ec == asio::error::address_in_use) break;
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Error::make(fmt::format("listen tcp {}: listen: {}", addr, ec.message()));
      continue;
    }
    return acc;
  }
  return last;
}

}  // namespace orv::proxy
