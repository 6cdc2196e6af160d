/*
 * Sets up stdio first, then exits with whatever status proxyMain returns for the arguments.
 */
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/stdio.hpp"
#include "proxy/options.hpp"

int main(int argc, char** argv) {
  orv::platform::setBinaryStdio();
  return orv::proxy::proxyMain(orv::platform::commandLineArguments(argc, argv));
}
