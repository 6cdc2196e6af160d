/*
 * Relays socket data through a kernel pipe, so the bytes never pass through a buffer of this
 * process. open() makes the pipe, fill() takes bytes from the source socket into it and drain()
 * passes them on; pending_ counts what is inside and ties the two together. Off Linux, open()
 * returns an error and both transfers report failure.
 */
#include "platform/splice.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <mutex>

#include <cerrno>
#include <cstring>
#endif

namespace orv::platform {

#ifdef __linux__

namespace {
// The pipe's room: each fill moves at most this much, so larger pipes mean
// fewer system calls per relayed megabyte. The default of 64 KiB is what an
// unprivileged process always gets; asking for more may be refused.
constexpr int kWantedPipeSize = 256 * 1024;
constexpr size_t kDefaultPipeSize = 64 * 1024;
}  // namespace

bool spliceSupported() { return true; }

Result<SplicePipe> SplicePipe::open() {
  static std::once_flag ignorePipeSignal;
  // splice has no per-call way to suppress SIGPIPE, so draining to a closed peer would end the
  // process; with the signal ignored it fails with EPIPE instead.
  std::call_once(ignorePipeSignal, [] { ::signal(SIGPIPE, SIG_IGN); });
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Error::make(std::string("pipe: ") + std::strerror(errno));
  }
  size_t capacity = kDefaultPipeSize;
  const int got = ::fcntl(fds[1], F_SETPIPE_SZ, kWantedPipeSize);
  // A refused resize returns -1 and leaves the pipe as it was, so the default stands.
  if (got > 0) capacity = static_cast<size_t>(got);
  return SplicePipe(fds[0], fds[1], capacity);
}

SpliceResult SplicePipe::fill(NativeSocket from) {
  // A full pipe must stop here: splice with length 0 returns 0, which would read as end of stream
  // below.
  if (pending_ >= capacity_) return {SpliceStatus::wouldBlock, 0};
  const ssize_t n = ::splice(static_cast<int>(from), nullptr, writeEnd_, nullptr, capacity_ - pending_,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    pending_ += static_cast<size_t>(n);
    return {SpliceStatus::moved, static_cast<size_t>(n)};
  }
  if (n == 0) return {SpliceStatus::endOfStream, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {SpliceStatus::wouldBlock, 0};
  return {SpliceStatus::failed, 0};
}

SpliceResult SplicePipe::drain(NativeSocket to) {
  if (pending_ == 0) return {SpliceStatus::moved, 0};
  const ssize_t n = ::splice(readEnd_, nullptr, static_cast<int>(to), nullptr, pending_,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    pending_ -= static_cast<size_t>(n);
    return {SpliceStatus::moved, static_cast<size_t>(n)};
  }
  // A result of 0 with bytes still pending counts as failed, unlike in fill().
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {SpliceStatus::wouldBlock, 0};
  return {SpliceStatus::failed, 0};
}

void SplicePipe::closeEnds() {
  if (readEnd_ >= 0) ::close(readEnd_);
  if (writeEnd_ >= 0) ::close(writeEnd_);
  // With both at -1, a second call closes nothing.
  readEnd_ = writeEnd_ = -1;
}

#else  // other POSIX systems have no splice(2)

bool spliceSupported() { return false; }
Result<SplicePipe> SplicePipe::open() { return Error::make("splice: not supported on this system"); }
SpliceResult SplicePipe::fill(NativeSocket) { return {SpliceStatus::failed, 0}; }
SpliceResult SplicePipe::drain(NativeSocket) { return {SpliceStatus::failed, 0}; }
void SplicePipe::closeEnds() {}

#endif

}  // namespace orv::platform
