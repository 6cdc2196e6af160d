#pragma once
// Limits the operating system places on this process.
#include <cstdint>

namespace orv::platform {

// Raises the soft limit of open descriptors to the hard limit, so a relay
// can hold as many connections as the system allows it (every relayed
// connection needs two sockets). Best effort: failures leave the limit as it was.
void raiseOpenFileLimit();

// Lowers both the soft and the hard limit of open descriptors to `n`, for
// good (a process cannot raise its hard limit again). For programs that must
// show how they behave when descriptors run out. False where the system has
// no such limit or refuses.
bool lowerOpenFileLimit(uint64_t n);

// The current soft limit of open descriptors; 0 where the system has none.
uint64_t openFileLimit();

}  // namespace orv::platform
