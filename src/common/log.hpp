#pragma once
// The log line of orv-agent and orv-proxy: "YYYY/MM/DD HH:MM:SS message" on
// standard error, local time, one write per line.
#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace orv {

// "2026/07/17 10:04:05 message\n"; a message that already ends in a newline
// gets no second one. A line break inside the message is written as \n (or
// \r), so every message is one line.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes one stamped line to standard error (or the sink set for tests).
void logMessage(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logMessage(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where log lines go; an empty function restores standard error.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace orv
