#include <winsock2.h>

#include "platform/listen_socket.hpp"

namespace orv::platform {

void setExclusiveListenOptions(intptr_t socket) {
  // SO_REUSEADDR on Windows would let another program bind over us.
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

bool setNoDelayForAccepted(intptr_t) { return false; }

}  // namespace orv::platform
