#pragma once
// Options for a listening socket of a local server.
#include <cstdint>

namespace orv::platform {

// Lets the server restart on its address at once, but never lets a second
// server take the same address while the first still listens (POSIX:
// SO_REUSEADDR without SO_REUSEPORT; Windows: SO_EXCLUSIVEADDRUSE).
void setExclusiveListenOptions(intptr_t socket);

}  // namespace orv::platform
