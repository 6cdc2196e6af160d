#pragma once
// The threads route handlers run on, apart from the event loop. Threads
// beyond `resident` start when a task finds every thread busy, up to `max`,
// and end once the queue is empty, so a handler that blocks for seconds (a
// /connect waiting on the ERP service) never holds up the next request.
// Past `max` tasks queue, at most `maxQueued` of them. Slow tasks (a lookup,
// a tunnel start) take at most `maxSlow` places, running or queued, so the
// quick ones (/status, the pages) always find a thread. Finished threads are
// joined on the next post and at shutdown.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orv::agent::http {

class HandlerPool {
 public:
  HandlerPool(size_t resident, size_t max, size_t maxQueued, size_t maxSlow);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // False when the task was not taken: the queue is full, or no thread runs
  // and none could be started (a thread limit of the system).
  // False too for a slow task when `maxSlow` of them are in.
  bool post(std::function<void()> task, bool slow = false);

  // Lets running tasks finish, drops queued ones, joins every thread.
  void shutdown();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  bool startLocked();
  void reapLocked();
  void loop(std::atomic<bool>& done);

  const size_t resident_;
  const size_t max_;
  const size_t maxQueued_;
  const size_t maxSlow_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  size_t live_ = 0;
  size_t starting_ = 0;  // started, not yet looking for tasks
  size_t slow_ = 0;      // slow tasks queued or running
  bool stopping_ = false;
};

}  // namespace orv::agent::http
