// What ending and waiting for a process means, on top of each backend's
// signals and non-blocking wait.
#include <algorithm>
#include <thread>

#include "platform/process.hpp"

namespace orv::platform {

ProcessSpec commandFor(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  return spec;
}

// Polls tryWait with pauses of 1, 2, 4, 8, 16 and then 20 ms, so a quick end is noticed early and
// a long wait costs little. The status is read before the clock: a zero timeout still gets one
// check, and the last pause, cut to the deadline, is followed by another.
std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto st = tryWait()) return st;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Result<ExitStatus> Process::stop(std::chrono::milliseconds grace) {
  if (pid() < 0) return Error::make("process not started");
  if (auto st = tryWait()) return *st;
  // An Error tests true on failure. When the polite request fails, waiting out the grace would be
  // pointless, so the forced end follows at once.
  if (grace.count() > 0 && !terminate()) {
    if (auto st = waitFor(grace)) return *st;
  }
  (void)kill();  // fails only when it has just ended, which the wait below reports
  return wait();
}

ProcessGuard& ProcessGuard::operator=(ProcessGuard&& other) noexcept {
  if (this != &other) {
    // Stops the process held so far with its own grace, so grace_ may be replaced only afterwards.
    reset();
    p_ = std::move(other.p_);
    other.p_.reset();
    grace_ = other.grace_;
  }
  return *this;
}

void ProcessGuard::stop() {
  if (p_) (void)p_->stop(grace_);
}

void ProcessGuard::reset() {
  if (p_) {
    (void)p_->stop(grace_);
    p_.reset();
  }
}

std::optional<Process> ProcessGuard::release() {
  std::optional<Process> out = std::move(p_);
  // A moved-from optional still has a value; without this reset the destructor would try to stop
  // the process given away.
  p_.reset();
  return out;
}

}  // namespace orv::platform
