#include <cstdio>

int main() {
  std::fputs("orv-proxy: not built yet\n", stderr);
  return 1;
}
