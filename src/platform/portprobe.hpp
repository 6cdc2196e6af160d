#pragma once
// Whether a local TCP port can be taken by a listener right now.

namespace orv::platform {

// Opens a TCP listener on 127.0.0.1:port and closes it at once; true when
// that worked. Address reuse follows the platform's usual server habit, so a
// port held only by connections in TIME_WAIT reads as free.
bool tcpListenable(int port);

}  // namespace orv::platform
