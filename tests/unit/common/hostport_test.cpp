// The one host:port parser.
#include "common/hostport.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(HostPortTest, SplitsHostAndSixteenBitPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // Ports are judged by value, not by length: 001081 is 1081, while 65536 is one past the 16-bit
  // range. The twenty-digit entry would overflow a 64-bit integer and must be refused, not wrapped
  // round.
  const Case cases[] = {
      {"127.0.0.1:1080", true, "127.0.0.1", 1080},
      {"[::1]:443", true, "::1", 443},
      {":1080", true, "", 1080},
      {"localhost:0", true, "localhost", 0},
      {"h:65535", true, "h", 65535},
      {"h:001081", true, "h", 1081},
      {"[]:1", true, "", 1},
      {"h:65536", false, "", 0},
      {"h:655350", false, "", 0},
      {"h:99999999999999999999", false, "", 0},
      {"h:", false, "", 0},
      {"h:-1", false, "", 0},
      {"h:+1", false, "", 0},
      {"h: 1", false, "", 0},
      {"h:1x", false, "", 0},
      {"::1:443", false, "", 0},
      {"[::1:443", false, "", 0},
      {"a]:1", false, "", 0},
      {"noport", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto hp = parseHostPort(c.in);
    ASSERT_EQ(hp.ok(), c.ok) << c.in;
    if (!c.ok) {
      // A refusal has to quote the input, so a log line shows which setting was wrong.
      EXPECT_NE(hp.error().message().find(c.in), std::string::npos) << hp.error().message();
      continue;
    }
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

// An IPv6 host has colons of its own; the brackets keep them apart from the port's, and
// parseHostPort takes them off again.
TEST(HostPortTest, JoinBracketsIPv6Hosts) {
  EXPECT_EQ(joinHostPort("127.0.0.1", 1081), "127.0.0.1:1081");
  EXPECT_EQ(joinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(joinHostPort("", 0), ":0");
}

}  // namespace
}  // namespace orv
