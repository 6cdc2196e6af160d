// Test program standing in for the browser: records its arguments and its
// environment, then stays alive until it is ended.
//   Record: $ORV_FAKE_BROWSER_RECORD_DIR/browser-<pid>.json, written whole
//   (temporary file, then rename) so a reader never sees half of it:
//   {"pid": N, "args": [...], "env": ["NAME=VALUE", ...]}
//   ORV_FAKE_BROWSER_EXIT=<code>: exit with that code right after recording.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  nlohmann::json rec;
  rec["pid"] = static_cast<int>(::getpid());
  rec["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) rec["args"].push_back(argv[i]);
  rec["env"] = nlohmann::json::array();
  for (char** e = environ; *e != nullptr; ++e) rec["env"].push_back(*e);

  if (const char* dir = std::getenv("ORV_FAKE_BROWSER_RECORD_DIR"); dir != nullptr && *dir != '\0') {
    const std::string base = std::string(dir) + "/browser-" + std::to_string(::getpid());
    {
      std::ofstream out(base + ".tmp");
      out << rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::rename((base + ".tmp").c_str(), (base + ".json").c_str());
  }
  if (const char* code = std::getenv("ORV_FAKE_BROWSER_EXIT"); code != nullptr && *code != '\0') {
    return std::atoi(code);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
