#include "launcher/shutdown.hpp"

#include <condition_variable>

#include "platform/signals.hpp"

namespace orv::launcher {

using namespace std::chrono_literals;

namespace {
std::mutex stopMu;
std::condition_variable stopCv;
bool stopAsked = false;
}  // namespace

bool shutdownRequested() {
  std::lock_guard lock(stopMu);
  return stopAsked;
}

void requestShutdown() {
  {
    std::lock_guard lock(stopMu);
    stopAsked = true;
  }
  stopCv.notify_all();
}

bool pauseUnlessShutdown(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu);
  return !stopCv.wait_for(lock, d, [] { return stopAsked; });
}

shutdownWatcher::shutdownWatcher(Logger logger) : logger_(std::move(logger)) {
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
    requestShutdown();
    return;
  }
}

}  // namespace orv::launcher
