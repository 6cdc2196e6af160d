#pragma once
// The environment's status page: which public address and place its traffic
// leaves from. Rendering only; the page asks the egress route itself.
#include <string>
#include <string_view>

namespace orv::agent::social {

// The title shown for an account without a display name (or an unknown id).
inline constexpr const char* kDefaultStatusName = "社媒账号";

// The status page, from values that are already HTML-escaped; `pageToken`
// goes into the script for the exit requests (see guard.hpp).
std::string socialStatusHTML(const std::string& id, const std::string& name, const std::string& region,
                             const std::string& pageToken = {});
// `s` as a double-quoted script string that is safe inside a script element.
std::string jsString(std::string_view s);

}  // namespace orv::agent::social
