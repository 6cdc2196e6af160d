#include "common/log.hpp"

#include <fmt/chrono.h>

#include <cstdio>
#include <mutex>

namespace orv {
namespace {
std::mutex sinkMu;
std::function<void(std::string_view)>& sinkSlot() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(when));
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // One event, one line: a line break that came in with outside text is
  // written as \n or \r, so it cannot start a line of its own.
  for (const char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  return line;
}

void logMessage(std::string_view message) {
  const std::string line = formatLogLine(std::time(nullptr), message);
  std::lock_guard lock(sinkMu);
  if (auto& sink = sinkSlot()) {
    // Runs with sinkMu held: a sink that logs or calls setLogSink would lock the same mutex twice.
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(sinkMu);
  sinkSlot() = std::move(sink);
}

}  // namespace orv
