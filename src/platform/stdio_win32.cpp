#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

#include "platform/stdio.hpp"

namespace orv::platform {

void setBinaryStdio() {
  for (FILE* f : {stdin, stdout, stderr}) {
    // A windowed program may have no stream at all (descriptor -2).
    const int fd = _fileno(f);
    if (fd >= 0) _setmode(fd, _O_BINARY);
  }
}

}  // namespace orv::platform
