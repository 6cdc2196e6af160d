#include <cstdio>

int main() {
  std::fputs("orv-launcher: not built yet\n", stderr);
  return 1;
}
