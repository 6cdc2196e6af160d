#include "launcher/shutdown.hpp"

#include "platform/signals.hpp"

namespace orv::launcher {

using namespace std::chrono_literals;

bool ShutdownRequest::shutdownRequested() const {
  std::lock_guard lock(mu_);
  return asked_;
}

void ShutdownRequest::requestShutdown() {
  {
    std::lock_guard lock(mu_);
    asked_ = true;
  }
  cv_.notify_all();
}

bool ShutdownRequest::pauseUnlessShutdown(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return asked_; });
}

shutdownWatcher::shutdownWatcher(Logger logger, ShutdownRequest& request)
    : logger_(std::move(logger)), request_(request) {
  thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

shutdownWatcher::~shutdownWatcher() {
  thread_.request_stop();
  thread_.join();
}

void shutdownWatcher::enterSupervision() {
  std::lock_guard lock(mu_);
  supervising_ = true;
}

void shutdownWatcher::watch(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    // Short waits, so that the owner can end this thread at any time.
    const auto name = platform::waitForShutdownSignal(200ms);
    if (!name) continue;
    std::lock_guard lock(mu_);
    // Before the agent's start only the profile and the bundle are being
    // prepared: the step in progress ends its own way (a download stops and
    // removes its file, a replacement or a copy is finished) and the
    // sequence starts nothing more. Held under mu_, so the message matches
    // what the sequence does.
    logLine(logger_, "received " + *name + (supervising_ ? ", stopping the agent and exiting" : ", exiting"));
    request_.requestShutdown();
    return;
  }
}

}  // namespace orv::launcher
