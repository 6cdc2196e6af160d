#pragma once
// Whether a local TCP port can be taken by a listener right now.
#include <cstdint>

namespace orv::platform {

// Opens a TCP listener on 127.0.0.1:port and closes it at once; true when
// that worked. Address reuse follows the platform's usual server habit, so a
// port held only by connections in TIME_WAIT reads as free.
bool tcpListenable(int port);

// A TCP port on 127.0.0.1 that no listener held a moment ago (the system's
// pick for port 0); 0 when none could be had. For an address a program must
// be told before it listens.
uint16_t unusedLoopbackPort();

}  // namespace orv::platform
