#pragma once
// The record the test browsers leave of how they were started:
// DIR/browser-<pid>.json, {"pid": N, "args": [...], "env": ["NAME=VALUE", ...]}
// plus any further members, written whole (temporary file, then rename) so
// that a reader never sees half of it.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace orv::testing {

// `dir` and the arguments are UTF-8 text (argv[0] first, left out of the
// record): platform::commandLineArguments.
inline void writeBrowserRecord(const std::string& dir, const std::vector<std::string>& argv,
                               nlohmann::json extra = nlohmann::json::object()) {
  const int pid = platform::currentProcessId();
  nlohmann::json rec;
  rec["pid"] = pid;
  rec["args"] = nlohmann::json::array();
  for (size_t i = 1; i < argv.size(); ++i) rec["args"].push_back(argv[i]);
  rec["env"] = nlohmann::json::array();
  for (const auto& e : platform::environment()) rec["env"].push_back(e);
  for (auto& [key, value] : extra.items()) rec[key] = value;
  const std::string base = dir + "/browser-" + std::to_string(pid);
  if (platform::writeFile(base + ".tmp", rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0644)) {
    return;
  }
  (void)platform::replaceFileAtomically(base + ".tmp", base + ".json");
}

}  // namespace orv::testing
