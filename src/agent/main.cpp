#include <cstdio>

int main() {
  std::fputs("orv-agent: not built yet\n", stderr);
  return 1;
}
