#pragma once
// The contract every SOCKS5 message parser keeps, whatever the bytes:
// a complete message is judged the same on its own bytes and never before all
// of them have arrived; "incomplete" asks for more than there is; a malformed
// message stays malformed whatever follows and says so through
// errMalformedMessage.
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "proxy/socks5_wire.hpp"

namespace orv::fuzz {

template <class Parse>
auto checkSocksParser(Parse parse, std::string_view in) {
  const auto p = parse(in);
  switch (p.status) {
    case proxy::ParseStatus::complete: {
      FUZZ_CHECK(p.size > 0 && p.size <= in.size());
      const auto exact = parse(in.substr(0, p.size));
      FUZZ_CHECK(exact.complete() && exact.size == p.size);
      for (size_t n = 0; n < p.size; ++n) {
        const auto part = parse(in.substr(0, n));
        FUZZ_CHECK(part.incomplete());
        FUZZ_CHECK(part.size > n && part.size <= p.size);
        FUZZ_CHECK(part.fieldStart <= n);
      }
      break;
    }
    case proxy::ParseStatus::incomplete:
      FUZZ_CHECK(p.size > in.size());
      FUZZ_CHECK(p.fieldStart <= in.size());
      FUZZ_CHECK(!p.error);
      break;
    case proxy::ParseStatus::malformed: {
      FUZZ_CHECK(p.error.is(proxy::errMalformedMessage()));
      const std::string longer = std::string(in) + std::string(300, '\0');
      FUZZ_CHECK(parse(longer).malformed());
      break;
    }
  }
  return p;
}

}  // namespace orv::fuzz
