#pragma once
// Small network probes.
#include <chrono>
#include <string>

namespace orv::platform {

// Whether something accepts TCP connections at host:port within `limit`
// (the connection is closed at once).
bool tcpAccepts(const std::string& hostport, std::chrono::milliseconds limit);

// Splits "host:port" / "[v6]:port"; false when malformed.
bool splitHostPort(const std::string& hostport, std::string& host, std::string& port);

}  // namespace orv::platform
