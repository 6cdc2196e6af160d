#pragma once
// The record the test browsers leave of how they were started:
// DIR/browser-<pid>.json, {"pid": N, "args": [...], "env": ["NAME=VALUE", ...]}
// plus any further members, written whole (temporary file, then rename) so
// that a reader never sees half of it.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

extern char** environ;

namespace orv::testing {

inline void writeBrowserRecord(const std::string& dir, int argc, char** argv,
                               nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json rec;
  rec["pid"] = static_cast<int>(::getpid());
  rec["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) rec["args"].push_back(argv[i]);
  rec["env"] = nlohmann::json::array();
  for (char** e = environ; *e != nullptr; ++e) rec["env"].push_back(*e);
  for (auto& [key, value] : extra.items()) rec[key] = value;
  const std::string base = dir + "/browser-" + std::to_string(::getpid());
  {
    std::ofstream out(base + ".tmp");
    out << rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::rename((base + ".tmp").c_str(), (base + ".json").c_str());
}

}  // namespace orv::testing
