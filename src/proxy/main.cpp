#include <string>
#include <vector>

#include "proxy/options.hpp"

int main(int argc, char** argv) {
  return orv::proxy::proxyMain(std::vector<std::string>(argv, argv + argc));
}
