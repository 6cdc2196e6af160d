#pragma once
// Waiting for readiness on sockets that a library opened itself (the DNS
// stub resolver's UDP sockets), outside any event loop.
#include <chrono>
#include <vector>

#include "common/error.hpp"
#include "platform/socket_handle.hpp"

namespace orv::platform {

struct SocketWait {
  NativeSocket socket = -1;
  bool wantRead = false;
  bool wantWrite = false;
  // Filled in by waitSockets.
  bool readable = false;
  bool writable = false;
};

// Waits until one of the sockets is ready as asked or `timeout` has passed
// (an error condition on a socket counts as ready for both). Returns how many
// are ready, 0 when the time ran out.
Result<int> waitSockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout);

}  // namespace orv::platform
