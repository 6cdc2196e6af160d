#pragma once
// Bookkeeping of a started process's end, shared by the process backends
// (not part of the platform's interface).
#include <mutex>
#include <optional>

#include "common/error.hpp"
#include "platform/process.hpp"

namespace orv::platform {

// Windows has no signals: a forced end is an exit code, the one every
// TerminateProcess of that backend passes.
inline constexpr unsigned kForcedEndCode = 1;

// Whether the process has been reaped and how it ended. Every signal to the
// process and every reap happens under `mu`, so a process id is never
// signalled after its process has been reaped (and the id maybe reused).
struct ExitRecord {
  std::mutex mu;
  bool reaped = false;
  ExitStatus status;

  // The status once reaped; otherwise runs `reapNow` (a look that does not
  // block and reaps when the process has ended) and records what it finds.
  template <class F>
  std::optional<ExitStatus> poll(F&& reapNow) {
    std::lock_guard lock(mu);
    if (reaped) return status;
    if (std::optional<ExitStatus> st = reapNow()) {
      status = *st;
      reaped = true;
    }
    return reaped ? std::optional<ExitStatus>(status) : std::nullopt;
  }

  // Runs `send` (a signal to the process) unless it has been reaped.
  template <class F>
  Error whileRunning(F&& send) {
    std::lock_guard lock(mu);
    if (reaped) return Error::make("os: process already finished");
    return send();
  }
};

}  // namespace orv::platform
