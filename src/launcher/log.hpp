#pragma once
// The launcher log: launcher.log in the data folder, one stamped line per
// event ("2025-03-09 14:05:07 message"), shared in append mode with the
// agent child, which writes its own lines into the same file.
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orv::launcher {

// A writer with a close operation: the open log file, or a writer that
// discards everything when the file cannot be opened.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Error write(std::string_view data) = 0;
  virtual Error close() = 0;
  // The file this writer appends to, so that a child process can append its
  // own output to the same file; empty when output is discarded.
  virtual std::string appendPath() const = 0;
};

// Shared by the run sequence (which closes it) and everything it calls; an
// empty pointer means "no log".
using Logger = std::shared_ptr<LogWriter>;

// The platform's discarding writer: accepts every write and keeps nothing.
class discardWriter {
 public:
  Error write(std::string_view) { return {}; }
};

// Wraps the discarding writer with a close that does nothing.
class nopWriteCloser final : public LogWriter {
 public:
  Error write(std::string_view data) override { return w_.write(data); }
  Error close() override { return {}; }
  std::string appendPath() const override { return {}; }

 private:
  discardWriter w_;
};

// Opens `path` for appending (created 0644 when missing, never truncated).
// Never fails: on any error the result is a nopWriteCloser.
Logger openLog(const std::string& path);

// "2025-03-09 14:05:07 message\n" in local time; the message is written
// unchanged, line breaks included.
std::string formatLauncherLogLine(std::time_t when, std::string_view msg);

// Writes one line with a single write call; an absent writer or a failed
// write is ignored.
void logLine(const Logger& w, std::string_view msg);

}  // namespace orv::launcher
