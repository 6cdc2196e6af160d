#include <sys/socket.h>

#include "platform/listen_socket.hpp"

namespace orv::platform {

void setExclusiveListenOptions(intptr_t socket) {
  const int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace orv::platform
