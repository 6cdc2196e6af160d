#pragma once
// Interrupt and termination notifications (SIGINT; SIGTERM and SIGHUP, the
// terminal closed; on Windows the console control events).
#include <chrono>
#include <optional>
#include <string>

namespace orv::platform {

// Routes interrupt and termination to waitForShutdownSignal. Call from main
// before any other thread starts.
void installShutdownSignals();

// Writing to a connection the peer has closed reports an error instead of
// ending the process (POSIX raises SIGPIPE; Windows never does).
void ignoreBrokenPipe();

// Blocks until the first notification and returns its name: "interrupt" or
// "terminated".
std::string waitForShutdownSignal();

// As above, but gives up after `timeout` (nullopt), so that the waiting
// thread can also be ended by its owner.
std::optional<std::string> waitForShutdownSignal(std::chrono::milliseconds timeout);

}  // namespace orv::platform
