#pragma once
// Options for a listening socket of a local server.
#include <cstdint>

namespace orv::platform {

// Lets the server restart on its address at once, but never lets a second
// server take the same address while the first still listens (POSIX:
// SO_REUSEADDR without SO_REUSEPORT; Windows: SO_EXCLUSIVEADDRUSE).
void setExclusiveListenOptions(intptr_t socket);

// Turns off Nagle's algorithm for the connections the listening socket will
// accept, where they take the option from it (Linux): true when they do, and
// each accepted connection then needs no call of its own. False where every
// accepted connection has to be set itself.
bool setNoDelayForAccepted(intptr_t listener);

}  // namespace orv::platform
