#pragma once
// The record the test browsers leave of how they were started:
// DIR/browser-<pid>.json, {"pid": N, "args": [...], "env": ["NAME=VALUE", ...]}
// plus any further members, written whole (temporary file, then rename) so
// that a reader never sees half of it; and the tests' reading of them.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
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

// A record, or a discarded value while it cannot be read: on Windows the
// file cannot be opened while its writer still holds it for the rename that
// put it there.
inline nlohmann::json readBrowserRecord(const std::filesystem::path& file) {
  auto text = platform::readFile(platform::utf8Path(file));
  if (!text) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
}

// The records in `dir` that can be read now.
inline std::vector<nlohmann::json> readBrowserRecords(const std::filesystem::path& dir) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".json") continue;
    if (auto rec = readBrowserRecord(e.path()); !rec.is_discarded()) out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace orv::testing
