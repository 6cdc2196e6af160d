/*
 * Tries TCP connections against a deadline and offers small controls on single sockets. The
 * attempt resolves the host, then walks the address list with one non-blocking socket for each
 * address, stopping at the first success. A connection still in progress is awaited with poll. The
 * addresses share one deadline, which bounds these waits but not the name lookup before them.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net.hpp"

namespace orv::platform {

NativeSocket duplicateSocket(NativeSocket s) { return ::fcntl(static_cast<int>(s), F_DUPFD_CLOEXEC, 0); }
void closeSocket(NativeSocket s) { ::close(static_cast<int>(s)); }

void acknowledgeNow(NativeSocket s) {
#ifdef TCP_QUICKACK
  // Setting it sends an acknowledgement that is due at once; the system
  // turns it off again by itself, so it is set each time.
  const int on = 1;
  ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
  (void)s;
#endif
}
void setSocketErrorWouldBlock() { errno = EAGAIN; }

bool tcpConnectsBefore(const std::string& host, const std::string& port,
                       std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host becomes a null node, which resolves to loopback because AI_PASSIVE is not set.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // Rounds down to whole milliseconds, so 0.7 ms left counts as 0 and skips poll. A negative
      // count must not reach poll, which would wait without limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Writable only means the attempt is over; a refused connection wakes poll too, and
        // SO_ERROR tells the two apart.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace orv::platform
