#pragma once
// The browser's native-messaging exchange: a 4-byte little-endian length,
// then that many bytes of UTF-8 JSON. The agent started with "--nmhost"
// answers one request with its access token.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace orv::agent {

// Largest message the host accepts (the browser's limit towards a host).
inline constexpr uint32_t kMaxNativeMessage = 1024 * 1024;

// One message, or nothing when the length is missing, 0, above the limit or
// the body is cut short. An unacceptable length stops reading at once.
std::optional<std::string> readNativeMessage(std::istream& in);

// The length and the message; write failures are ignored.
void writeNativeMessage(std::ostream& out, std::string_view message);

// {"token": authToken}
std::string tokenReply(const std::string& authToken);

// Reads one message (its content does not matter) and answers with the
// token from ORV_AGENT_AUTH.
void runNativeMessagingHost(std::istream& in, std::ostream& out);

}  // namespace orv::agent
