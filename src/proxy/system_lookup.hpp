#pragma once
// The system's resolver, which can only block, run on a small pool of
// threads beside the event loops: one lookup in flight per name however many
// connections ask for it, and a caller whose deadline passes stops waiting.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "proxy/asio.hpp"
#include "proxy/tcp.hpp"

namespace orv::proxy {

// The most threads that run the system's resolver at once, and how long one
// of them waits for more work before it ends.
inline constexpr size_t kSystemLookupThreads = 8;
inline constexpr std::chrono::seconds kSystemLookupIdle{5};

using SystemLookupFunc = std::function<Result<IpList>(const std::string& host)>;

// The system's resolver itself (getaddrinfo), blocking the caller.
Result<IpList> lookUpWithSystem(const std::string& host);

// A thread is started only when a lookup finds none free, never more than
// kSystemLookupThreads, and each ends after kSystemLookupIdle without work,
// so a burst of names that only the system's resolver is asked about leaves
// no threads behind. The threads share the pool's state with it: one still
// blocked in the system's resolver when the pool is destroyed finishes on
// its own and touches nothing else.
class SystemLookups {
 public:
  SystemLookups();
  ~SystemLookups();
  SystemLookups(const SystemLookups&) = delete;
  SystemLookups& operator=(const SystemLookups&) = delete;

  // Asks `fn` about `host` on the pool (unless a lookup of the same name is
  // in flight already) and waits on the caller's loop until the answer or
  // `deadline` ("lookup HOST: i/o timeout").
  asio::awaitable<Result<IpList>> lookup(std::string host, SystemLookupFunc fn,
                                         std::chrono::steady_clock::time_point deadline);
  // Threads running now.
  size_t threads() const;
  // Blocks until no answer is still being handed to a waiting caller's loop
  // (all of them, or those of `loop`): such a loop must live until then.
  void waitForPending() const;
  void waitForPendingInto(const asio::execution_context& loop) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orv::proxy
