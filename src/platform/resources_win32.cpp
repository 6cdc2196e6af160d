#include "platform/resources.hpp"

namespace orv::platform {

// Windows has no per-process socket limit to raise or lower.
void raiseOpenFileLimit() {}
bool lowerOpenFileLimit(uint64_t) { return false; }
uint64_t openFileLimit() { return 0; }

}  // namespace orv::platform
