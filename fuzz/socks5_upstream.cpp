// What an upstream SOCKS5 relay answers: the method choice, the
// user/password status and the CONNECT reply. The relay's own messages,
// built from the input's bytes, must read back as what they say.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "proxy/socks5_wire.hpp"
#include "socks5_contract.hpp"

using namespace orv;
using namespace orv::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);

  const auto choice = fuzz::checkSocksParser(parseMethodChoice, in);
  if (choice.complete()) FUZZ_CHECK(choice.size == 2 && choice.value == static_cast<uint8_t>(in[1]));

  const auto status = fuzz::checkSocksParser(parseUserPassStatus, in);
  if (status.complete()) FUZZ_CHECK(status.size == 2 && status.value == static_cast<uint8_t>(in[1]));

  const auto reply = fuzz::checkSocksParser(parseConnectReply, in);
  if (reply.complete()) {
    FUZZ_CHECK(reply.value.rep == static_cast<uint8_t>(in[1]));
    if (reply.value.rep != kRepSucceeded) FUZZ_CHECK(reply.size == 4);
  }

  if (size >= 1) {
    const uint8_t b = data[0];
    const auto c = parseMethodChoice(methodChoice(b));
    FUZZ_CHECK(c.complete() && c.value == b);
    const auto r = parseConnectReply(replyMessage(b));
    FUZZ_CHECK(r.complete() && r.value.rep == b && r.size == (b == kRepSucceeded ? kReplySize : 4));
    const auto offer = parseGreeting(methodOffer(b));
    FUZZ_CHECK(offer.complete() && offer.value.offers(b) && offer.value.methods.count() == 1);
    const auto s = parseUserPassStatus(userPassStatus((b & 1) != 0));
    FUZZ_CHECK(s.complete() && s.value == ((b & 1) != 0 ? kUserPassSuccess : kUserPassFailure));
  }
  return 0;
}
