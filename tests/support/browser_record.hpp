#pragma once
// The record the test browsers leave of how they were started:
// DIR/browser-<pid>.json, {"pid": N, "args": [...], "env": ["NAME=VALUE", ...]}
// plus any further members, written whole (temporary file, then rename) so
// that a reader never sees half of it.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace orv::testing {

inline void writeBrowserRecord(const std::string& dir, int argc, char** argv,
                               nlohmann::json extra = nlohmann::json::object()) {
  const int pid = platform::currentProcessId();
  nlohmann::json rec;
  rec["pid"] = pid;
  rec["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) rec["args"].push_back(argv[i]);
  rec["env"] = nlohmann::json::array();
  for (const auto& e : platform::environment()) rec["env"].push_back(e);
  for (auto& [key, value] : extra.items()) rec[key] = value;
  const std::string base = dir + "/browser-" + std::to_string(pid);
  {
    std::ofstream out(base + ".tmp", std::ios::binary);
    out << rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::error_code ec;
  std::filesystem::rename(base + ".tmp", base + ".json", ec);
}

}  // namespace orv::testing
