#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/listen_socket.hpp"

namespace orv::platform {

void setExclusiveListenOptions(intptr_t socket) {
  const int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool setNoDelayForAccepted(intptr_t listener) {
#ifdef __linux__
  // An accepted socket starts as a copy of its listener, options included.
  const int yes = 1;
  return ::setsockopt(static_cast<int>(listener), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) == 0;
#else
  (void)listener;
  return false;
#endif
}

}  // namespace orv::platform
