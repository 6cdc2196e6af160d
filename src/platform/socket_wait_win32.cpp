/*
 * Waits through WSAPoll on a list parallel to the caller's sockets and copies the results back by
 * position, overwriting flags from an earlier call.
 */
#include <winsock2.h>

#include <string>

#include "platform/socket_wait.hpp"

namespace orv::platform {

Result<int> waitSockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(sockets.size());
  for (const auto& s : sockets) {
    SHORT events = 0;
    // On Windows POLLIN would also ask for priority-band data; this asks for normal data only.
    if (s.wantRead) events |= POLLRDNORM;
    if (s.wantWrite) events |= POLLWRNORM;
    fds.push_back(WSAPOLLFD{static_cast<SOCKET>(s.socket), events, 0});
  }
  const INT ms = timeout.count() < 0 ? 0 : static_cast<INT>(timeout.count());
  const int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
  // Winsock keeps its error code apart from errno, hence WSAGetLastError.
  if (n == SOCKET_ERROR) return Error::make("WSAPoll: error " + std::to_string(WSAGetLastError()));
  for (size_t i = 0; i < fds.size(); ++i) {
    const SHORT r = fds[i].revents;
    const bool broken = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].readable = (r & POLLRDNORM) != 0 || (broken && sockets[i].wantRead);
    sockets[i].writable = (r & POLLWRNORM) != 0 || (broken && sockets[i].wantWrite);
  }
  return n;
}

}  // namespace orv::platform
