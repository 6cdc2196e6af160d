// What a SOCKS5 client sends: the method offer, the user/password request
// and the CONNECT request, each read from the same bytes.
#include <cstdint>
#include <string>

#include "common/hostport.hpp"
#include "fuzz_check.hpp"
#include "proxy/socks5_wire.hpp"
#include "socks5_contract.hpp"

using namespace orv;
using namespace orv::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);

  const auto greeting = fuzz::checkSocksParser(parseGreeting, in);
  if (greeting.complete()) {
    // 05 NMETHODS METHODS: exactly the listed methods are offered.
    const size_t count = static_cast<uint8_t>(in[1]);
    FUZZ_CHECK(greeting.size == 2 + count);
    std::bitset<256> listed;
    for (size_t i = 0; i < count; ++i) listed.set(static_cast<uint8_t>(in[2 + i]));
    FUZZ_CHECK(listed == greeting.value.methods);
  }

  const auto auth = fuzz::checkSocksParser(parseUserPass, in);
  if (auth.complete()) {
    // Building the message from what was read gives the bytes back.
    FUZZ_CHECK(userPassMessage(auth.value.user, auth.value.pass) == in.substr(0, auth.size));
  }

  const auto req = fuzz::checkSocksParser(parseRequest, in);
  if (req.complete()) {
    const SocksRequest& r = req.value;
    FUZZ_CHECK(r.cmd == static_cast<uint8_t>(in[1]));
    FUZZ_CHECK(r.raw == in.substr(3, req.size - 3));
    // The request sent upstream carries the same address bytes.
    const std::string upstream = connectRequest(r.raw);
    const auto again = parseRequest(upstream);
    FUZZ_CHECK(again.complete() && again.size == upstream.size());
    FUZZ_CHECK(again.value.raw == r.raw && again.value.hostport == r.hostport);
    FUZZ_CHECK(again.value.cmd == kCmdConnect);

    const uint8_t atyp = static_cast<uint8_t>(r.raw[0]);
    const uint16_t port = static_cast<uint16_t>(static_cast<uint8_t>(r.raw[r.raw.size() - 2]) << 8 |
                                                static_cast<uint8_t>(r.raw[r.raw.size() - 1]));
    if (atyp == kAtypIPv4 || atyp == kAtypIPv6) {
      // An address literal reads back as "host:port" with the same port.
      auto hp = parseHostPort(r.hostport);
      FUZZ_CHECK(hp.ok());
      FUZZ_CHECK(hp->port == port);
      FUZZ_CHECK(orv::joinHostPort(hp->host, hp->port) == r.hostport);
    } else {
      FUZZ_CHECK(atyp == kAtypName);
      const std::string name = r.raw.substr(2, static_cast<uint8_t>(r.raw[1]));
      FUZZ_CHECK(r.hostport == orv::joinHostPort(name, port));
    }
  }
  return 0;
}
