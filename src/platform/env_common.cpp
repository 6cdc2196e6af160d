/*
 * Merges two lists of NAME=VALUE entries by lower-cased name: base entries that nothing in the
 * added list overrides keep their order, and the added ones follow.
 */
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "platform/env.hpp"

namespace orv::platform {
namespace {

// Without a '=' find gives npos and the whole entry counts as the name.
std::string entryName(std::string_view entry) { return lowerAscii(entry.substr(0, entry.find('='))); }

}  // namespace

std::vector<std::string> withEnvironment(const std::vector<std::string>& base,
                                         const std::vector<std::string>& added) {
  std::vector<std::string> out;
  for (const auto& entry : base) {
    const std::string name = entryName(entry);
    bool replaced = false;
    for (const auto& a : added) replaced = replaced || entryName(a) == name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

}  // namespace orv::platform
