/*
 * Runs posted tasks on worker threads, with one mutex guarding the queue, the thread list and the
 * counters. Posting weighs the queue length against the threads about to look at it, then starts a
 * thread, leaves the task queued or refuses it. Workers take tasks from the front and run them
 * with the mutex released.
 */
#include "agent/http_handler_pool.hpp"

#include <algorithm>
#include <system_error>

#include "common/log.hpp"

namespace orv::agent::http {

HandlerPool::HandlerPool(size_t resident, size_t max, size_t maxQueued, size_t maxSlow)
    : resident_(std::max<size_t>(resident, 1)),
      max_(std::max(max, resident_)),
      maxQueued_(maxQueued),
      maxSlow_(std::min(maxSlow, max_)) {}

HandlerPool::~HandlerPool() { shutdown(); }

bool HandlerPool::post(std::function<void()> task, bool slow) {
  std::lock_guard lock(mu_);
  if (stopping_) return true;
  reapLocked();
  if (slow) {
    if (slow_ >= maxSlow_) return false;
    ++slow_;
    task = [this, run = std::move(task)]() mutable {
      run();
      run = nullptr;
      std::lock_guard done(mu_);
      --slow_;
    };
  }
  // Tasks a thread is about to take (idle ones, and ones just started) are
  // not waiting.
  const size_t taken = idle_ + starting_;
  const bool mayStart = live_ < max_;
  // With every thread started, maxQueued 4 and one idle worker, five tasks may sit in the queue
  // and a sixth is refused.
  if (!mayStart && tasks_.size() >= taken + maxQueued_) {
    if (slow) --slow_;
    return false;
  }
  tasks_.push_back(std::move(task));
  if (tasks_.size() > taken && mayStart && startLocked()) return true;
  // No new thread: the task waits for a running one, within the bound.
  if (live_ == 0 || tasks_.size() > taken + maxQueued_) {
    // The mutex was held since the push, so the last task is still this one. Its wrapper will
    // never run, so the slow place is given back here.
    tasks_.pop_back();
    if (slow) --slow_;
    return false;
  }
  cv_.notify_one();
  return true;
}

void HandlerPool::shutdown() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks_.clear();
    // The threads are joined without the mutex, since each worker needs it to leave its loop.
    all.swap(workers_);
  }
  cv_.notify_all();
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

bool HandlerPool::startLocked() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t;
  try {
    t = std::thread([this, done] { loop(*done); });
  } catch (const std::system_error& e) {
    // Out of threads: the task waits for a running one, if any.
    logf("handler thread: {}", e.what());
    return false;
  }
  ++live_;
  ++starting_;
  workers_.push_back(Worker{std::move(t), std::move(done)});
  return true;
}

void HandlerPool::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void HandlerPool::loop(std::atomic<bool>& done) {
  std::unique_lock lock(mu_);
  --starting_;
  while (!stopping_) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (live_ > resident_) break;
    ++idle_;
    cv_.wait(lock);
    --idle_;
  }
  --live_;
  // Set under the mutex: a reaper that sees it holds the mutex itself, so the worker has already
  // let go and the join cannot deadlock.
  done.store(true);
}

}  // namespace orv::agent::http
