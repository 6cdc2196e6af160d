/*
 * Builds one poll entry per socket in the same order, waits, then writes readiness back into the
 * caller's entries by index.
 */
#include "platform/socket_wait.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orv::platform {

Result<int> waitSockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size());
  for (const auto& s : sockets) {
    short events = 0;
    if (s.wantRead) events |= POLLIN;
    if (s.wantWrite) events |= POLLOUT;
    fds.push_back(pollfd{static_cast<int>(s.socket), events, 0});
  }
  // poll takes a negative timeout as endless, so -5 ms becomes 0, a check that returns at once.
  const int ms = timeout.count() < 0 ? 0 : static_cast<int>(timeout.count());
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::make(std::string("poll: ") + std::strerror(errno));
  for (size_t i = 0; i < fds.size(); ++i) {
    const short r = fds[i].revents;
    // poll reports these unasked: a lone POLLERR with only wantRead set gives readable true,
    // writable false.
    const bool broken = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].readable = (r & POLLIN) != 0 || (broken && sockets[i].wantRead);
    sockets[i].writable = (r & POLLOUT) != 0 || (broken && sockets[i].wantWrite);
  }
  return n;
}

}  // namespace orv::platform
