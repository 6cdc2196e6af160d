#pragma once
// Ending a run early when the launcher is interrupted (Ctrl+C) or asked to
// end (a termination request, its terminal closed). The process is never
// ended from here: before the agent's start the file step in progress is
// finished or undone (downloads stop and remove their files) and nothing
// more is started; from the agent's start on, the sequence leaves its
// waits, stops the agent through its one stop path and closes the log.
#include <chrono>
#include <mutex>
#include <thread>

#include "launcher/log.hpp"

namespace orv::launcher {

// Whether an end of the run has been asked for. Process-wide: the launcher
// runs one sequence.
bool shutdownRequested();
// Asks for the end and wakes every pause.
void requestShutdown();
// Sleeps `d`, or less when an end is asked for meanwhile; false then.
bool pauseUnlessShutdown(std::chrono::milliseconds d);

// Waits on its own thread for an interrupt or termination notification
// (platform::installShutdownSignals must have run in main) and acts on it.
// Joined by its destructor.
class shutdownWatcher {
 public:
  explicit shutdownWatcher(Logger logger);
  ~shutdownWatcher();
  shutdownWatcher(const shutdownWatcher&) = delete;
  shutdownWatcher& operator=(const shutdownWatcher&) = delete;

  // Called right before the agent is started (the sequence then looks at
  // shutdownRequested once more): from here on a notification is logged as
  // stopping the agent, which the sequence does exactly once.
  void enterSupervision();

 private:
  void watch(const std::stop_token& stop);

  Logger logger_;
  std::mutex mu_;
  bool supervising_ = false;
  std::jthread thread_;
};

}  // namespace orv::launcher
