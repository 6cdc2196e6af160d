#pragma once
// Moving bytes from one socket to another through a kernel pipe, so that
// relayed data never passes through user space (splice(2) on Linux). Where
// the system has no such facility spliceSupported() is false and callers copy
// through a buffer of their own.
//
// Both calls work on non-blocking sockets and never wait: a socket that has
// nothing to give, or no room to take, answers wouldBlock and the caller waits
// for readiness with its own event loop.
#include <cstddef>

#include "common/error.hpp"
#include "platform/socket_handle.hpp"

namespace orv::platform {

bool spliceSupported();

enum class SpliceStatus {
  moved,        // `bytes` bytes went through
  wouldBlock,   // nothing ready: wait for readiness and call again
  endOfStream,  // the source socket reached the end of its stream
  failed,       // the socket failed (reset, broken pipe, ...)
};

struct SpliceResult {
  SpliceStatus status = SpliceStatus::failed;
  size_t bytes = 0;
};

class SplicePipe {
 public:
  // A new pipe; fails where splicing is not supported or no descriptors are
  // left. splice(2) cannot ask for MSG_NOSIGNAL, so a move into a socket whose
  // peer has gone would raise SIGPIPE and end the whole process: the first
  // open sets SIGPIPE to be ignored process-wide (failed writes still report
  // EPIPE).
  static Result<SplicePipe> open();

  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  // Moves what the socket has ready into the pipe, up to the pipe's free room.
  SpliceResult fill(NativeSocket from);
  // Moves bytes held in the pipe into the socket, as many as it takes now.
  SpliceResult drain(NativeSocket to);
  // Bytes held in the pipe, taken from the source but not yet delivered.
  size_t pending() const { return pending_; }

 private:
  SplicePipe(int readEnd, int writeEnd, size_t capacity)
      : readEnd_(readEnd), writeEnd_(writeEnd), capacity_(capacity) {}
  void closeEnds();

  int readEnd_ = -1;
  int writeEnd_ = -1;
  size_t capacity_ = 0;
  size_t pending_ = 0;
};

}  // namespace orv::platform
