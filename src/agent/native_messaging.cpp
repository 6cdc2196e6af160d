/*
 * Reads and writes messages framed by a four-byte length, and answers one request with a JSON
 * token taken from the environment. The length is put together byte by byte, so the host's byte
 * order does not matter.
 */
#include "agent/native_messaging.hpp"

#include <istream>
#include <ostream>

#include "common/json.hpp"
#include "platform/env.hpp"

namespace orv::agent {

std::optional<std::string> readNativeMessage(std::istream& in) {
  unsigned char len[4];
  if (!in.read(reinterpret_cast<char*>(len), 4)) return std::nullopt;
  // The bytes 2C 01 00 00 give 300. Each is widened before its shift, since a high last byte would
  // overflow a signed int.
  const uint32_t n = static_cast<uint32_t>(len[0]) | static_cast<uint32_t>(len[1]) << 8 |
                     static_cast<uint32_t>(len[2]) << 16 | static_cast<uint32_t>(len[3]) << 24;
  // Checked before the buffer is allocated, so a bad length cannot claim up to 4 GiB.
  if (n == 0 || n > kMaxNativeMessage) return std::nullopt;
  std::string body(n, '\0');
  if (!in.read(body.data(), n)) return std::nullopt;
  return body;
}

void writeNativeMessage(std::ostream& out, std::string_view message) {
  const auto n = static_cast<uint32_t>(message.size());
  const char len[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  out.write(len, 4);
  out.write(message.data(), static_cast<std::streamsize>(message.size()));
  out.flush();
}

std::string tokenReply(const std::string& authToken) { return json::dump(json::Value{{"token", authToken}}); }

void runNativeMessagingHost(std::istream& in, std::ostream& out) {
  // What the browser asked does not matter: there is one answer.
  (void)readNativeMessage(in);
  writeNativeMessage(out, tokenReply(platform::getEnv("ORV_AGENT_AUTH")));
}

}  // namespace orv::agent
