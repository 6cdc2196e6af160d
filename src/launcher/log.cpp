/*
 * Composes each log line in memory and hands it to the writer in one call, which a mutex guards so
 * that threads sharing the log do not mix their lines. If the file cannot be opened, a discarding
 * writer takes its place and callers log as usual.
 */
#include "launcher/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <mutex>

#include "platform/fs.hpp"

namespace orv::launcher {
namespace {

class logFile final : public LogWriter {
 public:
  // The path is read from f_, not from the moved-from parameter, so f_ must stay declared before
  // path_.
  explicit logFile(platform::File f) : f_(std::move(f)), path_(f_.path()) {}
  Error write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error::make(fmt::format("write {}: file already closed", path_));
    return f_.write(data);
  }
  Error close() override {
    std::lock_guard lock(mu_);
    if (closed_) return Error::make(fmt::format("close {}: file already closed", path_));
    // Set before the file is closed, so a failed close is not tried again.
    closed_ = true;
    return f_.close();
  }
  std::string appendPath() const override { return path_; }

 private:
  std::mutex mu_;
  platform::File f_;
  std::string path_;
  bool closed_ = false;
};

}  // namespace

Logger openLog(const std::string& path) {
  auto f = platform::File::openAppend(path, 0644);
  if (!f) return std::make_shared<nopWriteCloser>();
  return std::make_shared<logFile>(std::move(f.value()));
}

std::string formatLauncherLogLine(std::time_t when, std::string_view msg) {
  std::string line = fmt::format("{:%Y-%m-%d %H:%M:%S} ", fmt::localtime(when));
  line.append(msg);
  line.push_back('\n');
  return line;
}

void logLine(const Logger& w, std::string_view msg) {
  if (!w) return;
  (void)w->write(formatLauncherLogLine(std::time(nullptr), msg));
}

}  // namespace orv::launcher
