#include "proxy/system_lookup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orv::proxy {

using clock = std::chrono::steady_clock;

Result<IpList> lookUpWithSystem(const std::string& host) {
  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  // No AI_ADDRCONFIG: it would hide loopback answers on a host whose only
  // interface is loopback.
  auto results = resolver.resolve(host, "", tcp::resolver::flags(), ec);
  if (ec) return Error::make(fmt::format("lookup {}: {}", host, ec.message()));
  IpList ips;
  for (const auto& r : results) ips.push_back(r.endpoint().address());
  if (ips.empty()) return Error::make(fmt::format("lookup {}: no such host", host));
  return ips;
}

namespace {

struct LookupOutcome {
  IpList ips;
  Error err;
};

// A caller waiting for the system's answer.
struct Waiter {
  uint64_t id;
  std::function<void(const LookupOutcome&)> deliver;  // posts into the caller's loop
  const asio::execution_context* loop;
};

// The lookup of one name and everybody waiting for it. A name nobody waits
// for any more is not looked up when its turn comes.
struct NameLookup {
  bool started = false;
  std::vector<Waiter> waiters;
};

struct Job {
  std::string host;
  SystemLookupFunc fn;
};

// What a caller waits on, shared with the delivery posted into its loop
// (which may come after the caller gave up).
struct Wait {
  explicit Wait(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  bool done = false;
  LookupOutcome out;
};

}  // namespace

struct SystemLookups::State {
  // The threads and their work.
  std::mutex workMu;
  std::condition_variable wake;
  std::deque<Job> jobs;
  size_t threads = 0;
  size_t idle = 0;

  // The callers, by name.
  mutable std::mutex mu;
  mutable std::condition_variable finished;
  uint64_t nextId = 0;
  size_t pending = 0;  // waiters not yet completed
  std::unordered_map<const asio::execution_context*, size_t> pendingByLoop;
  std::unordered_map<std::string, NameLookup> inFlight;

  // Called with mu held.
  void finishPendingLocked(const asio::execution_context* loop) {
    --pending;
    if (auto it = pendingByLoop.find(loop); it != pendingByLoop.end() && --it->second == 0) pendingByLoop.erase(it);
    finished.notify_all();
  }

  // Runs on a pool thread: the lookup of `job.host` for whoever waits for it.
  void run(Job& job) {
    {
      std::lock_guard lock(mu);
      auto it = inFlight.find(job.host);
      if (it == inFlight.end() || it->second.started) return;  // done by an earlier job, or nobody waits
      it->second.started = true;
    }
    LookupOutcome out;
    if (auto r = job.fn(job.host); r && !r->empty()) {
      out.ips = std::move(*r);
    } else if (!r) {
      out.err = r.error();
    } else {
      out.err = Error::make(fmt::format("lookup {}: no such host", job.host));
    }
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mu);
      auto it = inFlight.find(job.host);
      waiters = std::move(it->second.waiters);
      inFlight.erase(it);
    }
    for (auto& w : waiters) {
      // What the delivery holds (the caller's timer among it) is let go of
      // before the count drops: from then on the caller's loop may be gone.
      std::exchange(w.deliver, nullptr)(out);
      std::lock_guard lock(mu);
      finishPendingLocked(w.loop);
    }
  }

  static void work(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->workMu);
    for (;;) {
      ++self->idle;
      const bool got = self->wake.wait_for(lock, kSystemLookupIdle, [&] { return !self->jobs.empty(); });
      --self->idle;
      if (!got) {
        --self->threads;
        return;
      }
      Job job = std::move(self->jobs.front());
      self->jobs.pop_front();
      lock.unlock();
      self->run(job);
      lock.lock();
    }
  }

  static void post(const std::shared_ptr<State>& self, Job job) {
    std::lock_guard lock(self->workMu);
    self->jobs.push_back(std::move(job));
    if (self->jobs.size() <= self->idle || self->threads >= kSystemLookupThreads) {
      self->wake.notify_one();
      return;
    }
    ++self->threads;
    try {
      std::thread([self] { work(self); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now (a process limit): the job waits for a
      // running one, or for the next lookup to try again; its callers are
      // bounded by their own deadline.
      --self->threads;
    }
  }
};

SystemLookups::SystemLookups() : state_(std::make_shared<State>()) {}
SystemLookups::~SystemLookups() = default;

asio::awaitable<Result<IpList>> SystemLookups::lookup(std::string host, SystemLookupFunc fn,
                                                      clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Wait>(ex);
  const asio::execution_context* loop = &asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  State& s = *state_;
  uint64_t id = 0;
  bool first = false;
  {
    std::lock_guard lock(s.mu);
    id = ++s.nextId;
    ++s.pending;
    ++s.pendingByLoop[loop];
    auto [it, created] = s.inFlight.try_emplace(host);
    first = created;
    it->second.waiters.push_back(Waiter{id,
                                        [w, ex](const LookupOutcome& out) {
                                          asio::post(ex, [w, out] {
                                            w->out = out;
                                            w->done = true;
                                            w->wake.cancel();
                                          });
                                        },
                                        loop});
  }
  if (first) State::post(state_, Job{host, std::move(fn)});
  error_code woken;
  w->wake.expires_at(deadline);
  while (!w->done && clock::now() < deadline) co_await w->wake.async_wait(nothrow(woken));
  if (!w->done) {
    bool left = false;
    {
      std::lock_guard lock(s.mu);
      if (auto it = s.inFlight.find(host); it != s.inFlight.end()) {
        auto& waiters = it->second.waiters;
        const auto mine = std::find_if(waiters.begin(), waiters.end(), [id](const auto& x) { return x.id == id; });
        if (mine != waiters.end()) {
          waiters.erase(mine);
          if (waiters.empty() && !it->second.started) s.inFlight.erase(it);
          s.finishPendingLocked(loop);
          left = true;
        }
      }
    }
    if (left) co_return Error::make(fmt::format("lookup {}: i/o timeout", host));
    // The answer is being handed over right now: take it.
    while (!w->done) {
      w->wake.expires_at(clock::time_point::max());
      co_await w->wake.async_wait(nothrow(woken));
    }
  }
  if (w->out.err) co_return w->out.err;
  co_return std::move(w->out.ips);
}

size_t SystemLookups::threads() const {
  std::lock_guard lock(state_->workMu);
  return state_->threads;
}

void SystemLookups::waitForPending() const {
  std::unique_lock lock(state_->mu);
  state_->finished.wait(lock, [this] { return state_->pending == 0; });
}

void SystemLookups::waitForPendingInto(const asio::execution_context& loop) const {
  std::unique_lock lock(state_->mu);
  state_->finished.wait(lock, [&] { return state_->pendingByLoop.count(&loop) == 0; });
}

}  // namespace orv::proxy
