#include "platform/resources.hpp"

namespace orv::platform {

// Windows has no per-process socket limit to raise.
void raiseOpenFileLimit() {}

}  // namespace orv::platform
