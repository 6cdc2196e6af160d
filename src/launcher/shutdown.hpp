#pragma once
// Ending a run early when the launcher is interrupted (Ctrl+C) or asked to
// end (a termination request, its terminal closed). The process is never
// ended from here: before the agent's start the file step in progress is
// finished or undone (downloads stop and remove their files) and nothing
// more is started; from the agent's start on, the sequence leaves its
// waits, stops the agent through its one stop path and closes the log.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "launcher/log.hpp"

namespace orv::launcher {

// Whether an end of the run has been asked for, and the pauses that such a
// request cuts short. The launcher object owns the one of its run; every
// wait of the run looks at it.
class ShutdownRequest {
 public:
  bool shutdownRequested() const;
  // Asks for the end and wakes every pause.
  void requestShutdown();
  // Sleeps `d`, or less when an end is asked for meanwhile; false then.
  bool pauseUnlessShutdown(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool asked_ = false;
};

// Waits on its own thread for an interrupt or termination notification
// (platform::installShutdownSignals must have run in main) and asks
// `request` for the end. Joined by its destructor.
class shutdownWatcher {
 public:
  shutdownWatcher(Logger logger, ShutdownRequest& request);
  ~shutdownWatcher();
  shutdownWatcher(const shutdownWatcher&) = delete;
  shutdownWatcher& operator=(const shutdownWatcher&) = delete;

  // Called right before the agent is started (the sequence then looks at
  // the request once more): from here on a notification is logged as
  // stopping the agent, which the sequence does exactly once.
  void enterSupervision();

 private:
  void watch(const std::stop_token& stop);

  Logger logger_;
  ShutdownRequest& request_;
  std::mutex mu_;
  bool supervising_ = false;
  std::jthread thread_;
};

}  // namespace orv::launcher
