#pragma once
// Limits the operating system places on this process.

namespace orv::platform {

// Raises the soft limit of open descriptors to the hard limit, so a relay
// can hold as many connections as the system allows it (every relayed
// connection needs two sockets). Best effort: failures leave the limit as it was.
void raiseOpenFileLimit();

}  // namespace orv::platform
