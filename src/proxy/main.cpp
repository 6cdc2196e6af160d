#include <string>
#include <vector>

#include "platform/stdio.hpp"
#include "proxy/options.hpp"

int main(int argc, char** argv) {
  orv::platform::setBinaryStdio();
  return orv::proxy::proxyMain(std::vector<std::string>(argv, argv + argc));
}
