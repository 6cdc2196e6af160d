#include "platform/stdio.hpp"

namespace orv::platform {

void setBinaryStdio() {}  // POSIX streams are bytes already

}  // namespace orv::platform
