#pragma once
#include <string>

namespace orv::agent {

// What the system answers a bind to host:0, in the agent server's error
// mapping (Boost's; kept out of the tests that include standalone Asio,
// which cannot share a file with it).
std::string bindFailure(const std::string& host);

}  // namespace orv::agent
