// mingw-w64's C runtime carries the same getopt_long_only as glibc.
#include "cmdline_posix.cpp"
