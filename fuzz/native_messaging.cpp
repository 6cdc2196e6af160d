// The browser's native-messaging frame: a little-endian length and the
// message. A frame that is read is exactly what writing its message gives;
// one that is refused breaks a rule of the frame.
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "agent/native_messaging.hpp"
#include "common/json.hpp"
#include "fuzz_check.hpp"

using namespace orv;
using namespace orv::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  std::istringstream stream{std::string(in)};
  const std::optional<std::string> msg = readNativeMessage(stream);

  uint64_t declared = 0;
  if (size >= 4) {
    declared = uint64_t{data[0]} | uint64_t{data[1]} << 8 | uint64_t{data[2]} << 16 | uint64_t{data[3]} << 24;
  }
  const bool acceptable = size >= 4 && declared != 0 && declared <= kMaxNativeMessage && size - 4 >= declared;
  FUZZ_CHECK(msg.has_value() == acceptable);
  if (msg) {
    FUZZ_CHECK(msg->size() == declared);
    std::ostringstream out;
    writeNativeMessage(out, *msg);
    FUZZ_CHECK(out.str() == in.substr(0, 4 + declared));
    // Only the frame was taken from the stream.
    FUZZ_CHECK(static_cast<uint64_t>(stream.tellg()) == 4 + declared);
  }

  // The reply carries any token as a JSON string that reads back unchanged
  // (text that is not UTF-8 comes back with replacement characters, still
  // one string).
  const std::string token(in);
  auto reply = json::parseFirst(tokenReply(token));
  FUZZ_CHECK(reply.ok() && reply->is_object() && reply->size() == 1);
  const json::Value* t = json::findMember(*reply, "token");
  FUZZ_CHECK(t != nullptr && t->is_string());
  if (fuzz::validUtf8(token)) FUZZ_CHECK(t->get<std::string>() == token);
  return 0;
}
