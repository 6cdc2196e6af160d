#include <gtest/gtest.h>

#include <regex>

#include "common/log.hpp"

namespace orv {
namespace {

TEST(LogTest, LineFormat) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 6;
  tm.tm_mday = 17;
  tm.tm_hour = 23;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  EXPECT_EQ(formatLogLine(t, "hello"), "2026/07/17 23:04:05 hello\n");
  EXPECT_EQ(formatLogLine(t, "ends\n"), "2026/07/17 23:04:05 ends\n");
  // A line break inside a message cannot start a line of its own.
  EXPECT_EQ(formatLogLine(t, "ip=1.2.3.4\n2026/07/17 23:04:06 forged\r\n"),
            "2026/07/17 23:04:05 ip=1.2.3.4\\n2026/07/17 23:04:06 forged\\r\n");
}

TEST(LogTest, SinkReceivesStampedLines) {
  std::string got;
  setLogSink([&](std::string_view line) { got += line; });
  logf("value={} name={}", 5, "x");
  // The sink refers to a local string, so it is taken out before the test returns.
  setLogSink({});
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d value=5 name=x\n)"))) << got;
}

}  // namespace
}  // namespace orv
