#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/stdio.hpp"

namespace orv::platform {

void setBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace orv::platform
