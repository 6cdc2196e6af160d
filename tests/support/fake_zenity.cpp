// Test program standing in for zenity: appends its arguments, one per line,
// to the file named by ORV_FAKE_ZENITY_LOG and exits with the code in
// ORV_FAKE_ZENITY_EXIT (0 when unset), as zenity does for Yes (0) and No (1).
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("ORV_FAKE_ZENITY_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
      std::fprintf(f, "--end--\n");
      std::fclose(f);
    }
  }
  const char* code = std::getenv("ORV_FAKE_ZENITY_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
