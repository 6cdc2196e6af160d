// Egress: the label, the four reply parsers, and how the parallel lookups
// pick their answer.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "agent/egress_probes.hpp"
#include "testkit.hpp"

namespace orv::agent {
namespace {

// Checks how lookup replies become an EgressInfo and which of several parallel lookups supplies
// the result. The parsers are run on literal bodies. The selection tests go through
// detectScripted, which keeps the real parsers but replaces the network with scripted delays,
// bodies and errors, so the order of arrival is decided by the test. The last two tests start the
// real curl program against loopback ports where nothing listens or nothing answers.
TEST(EgressTest, LabelFromCountryCityRegion) {
  struct Case {
    std::string country, region, city, label;
  };
  // The label joins the country with the city, or with the region when the city is empty, using a
  // middle dot in UTF-8. Without a country there is no label, even if a city is known.
  const std::vector<Case> cases = {
      {"Japan", "Tokyo", "Shinjuku", "Japan \xC2\xB7 Shinjuku"},
      {"Japan", "Tokyo", "", "Japan \xC2\xB7 Tokyo"},
      {"Japan", "", "", "Japan"},
      {"", "Tokyo", "Shinjuku", ""},
  };
  for (const auto& c : cases) {
    const EgressInfo e = newEgressInfo("203.0.113.9", c.country, c.region, c.city);
    EXPECT_EQ(e.label, c.label);
    EXPECT_EQ(e.ip, "203.0.113.9");
    // The region is kept in its own field even when the label uses the city instead.
    EXPECT_EQ(e.region, c.region);
  }
  // The dumped text is compared whole, so the key order matters and empty fields must be written,
  // not left out.
  EXPECT_EQ(json::dump(toJson(newEgressInfo("1.2.3.4", "", "", ""))),
            R"({"ip":"1.2.3.4","country":"","region":"","city":"","label":""})");
}

TEST(EgressTest, Parsers) {
  struct Case {
    std::string name;
    std::function<ProbeResult(std::string_view)> parse;
    std::string body;
    // An empty wantErr marks a row that must succeed; wantIP and wantLabel are compared in that
    // case alone.
    std::string wantIP, wantLabel, wantErr;
  };
  // An ip-api failure passes on the service's message, or a general one when there is none. A
  // reply without an address still parses, as the second ipinfo row shows, so rejecting it is left
  // to the detection. ipinfo's keys match in any letter case, and its unknown field is ignored.
  const std::vector<Case> cases = {
      {"ip-api ok", parseIPAPIEgress,
       R"({"status":"success","country":"Japan","regionName":"Tokyo","city":"Chiyoda","query":"1.2.3.4"})", "1.2.3.4",
       "Japan \xC2\xB7 Chiyoda", ""},
      {"ip-api fail", parseIPAPIEgress, R"({"status":"fail","message":"reserved range"})", "", "", "reserved range"},
      {"ip-api fail no message", parseIPAPIEgress, R"({"status":"fail"})", "", "", "egress lookup failed"},
      {"ip-api garbage", parseIPAPIEgress, "<html>", "", "", "parse ip-api response: "},
      {"ip-api wrong type", parseIPAPIEgress, R"({"status":1})", "", "", "parse ip-api response: "},
      {"geoip ok", parseGeoIPEgress, R"({"ip":"5.6.7.8","country":"Germany","region":"Hesse","city":""})", "5.6.7.8",
       "Germany \xC2\xB7 Hesse", ""},
      {"geoip garbage", parseGeoIPEgress, "", "", "", "parse ip.sb geoip response: "},
      {"ipinfo ok", parseIPInfoEgress, R"({"IP":"9.9.9.9","City":"Zurich","country":"CH","extra":[1]})", "9.9.9.9",
       "CH \xC2\xB7 Zurich", ""},
      {"ipinfo no address", parseIPInfoEgress, R"({"country":"CH"})", "", "CH", ""},
      {"ipinfo garbage", parseIPInfoEgress, "[", "", "", "parse ipinfo response: "},
      {"ipify ok", parseIPifyEgress, R"({"ip":"8.8.4.4","country":"US"})", "8.8.4.4", "", ""},
      {"ipify garbage", parseIPifyEgress, R"({"ip":4})", "", "", "parse ipify response: "},
  };
  for (const auto& c : cases) {
    const ProbeResult r = c.parse(c.body);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message().rfind(c.wantErr, 0), 0u) << c.name << ": " << r.error().message();
      // A failed result holds no value, so the field checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->ip, c.wantIP) << c.name;
    EXPECT_EQ(r->label, c.wantLabel) << c.name;
  }
  // ipify gives the address only.
  const auto only = parseIPifyEgress(R"({"ip":"8.8.4.4","country":"US"})");
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->country, "");
}

// A probe table whose "fetch" answers after a delay with a fixed body or
// error, keyed by URL.
struct Scripted {
  // How long the lookup sleeps before it answers; the differences between delays set the order in
  // which answers arrive.
  std::chrono::milliseconds delay;
  std::string body;
  // When not empty, this is returned as the lookup's error and the body is ignored.
  std::string err;
};

// Runs the real detection over scripted lookups. An entry's position selects its parser and its
// first string stands in for the URL.
Result<EgressInfo> detectScripted(const std::vector<std::pair<std::string, Scripted>>& script) {
  std::vector<EgressProbe> probes;
  // Entry i borrows the parser of the i-th real probe, so bodies must be given in that table's
  // order: "a" is read as ip-api and "d" as ipify. A script may not be longer than the real table.
  for (size_t i = 0; i < script.size(); ++i) probes.push_back({script[i].first, egressProbes()[i].parse});
  return detectEgressWith("127.0.0.1:1", probes,
                          [&](const std::string&, const std::string& url, CurlRuns*) -> Result<std::string> {
                            // The parallel lookups share the script but only read it, so no lock
                            // is needed.
                            for (const auto& [u, s] : script) {
                              if (u != url) continue;
                              std::this_thread::sleep_for(s.delay);
                              if (!s.err.empty()) return Error::make(s.err);
                              return s.body;
                            }
                            return Error::make("unknown url");
                          });
}

TEST(EgressTest, FirstUsableAnswerWins) {
  using std::chrono::milliseconds;
  // ipify answers first (the others after it): address only.
  auto r = detectScripted({{"a", {milliseconds(300), R"({"status":"success","query":"1.1.1.1","country":"X"})", ""}},
                           {"b", {milliseconds(300), R"({"ip":"2.2.2.2"})", ""}},
                           {"c", {milliseconds(300), R"({"ip":"3.3.3.3"})", ""}},
                           {"d", {milliseconds(0), R"({"ip":"4.4.4.4"})", ""}}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ip, "4.4.4.4");
  // ipify carries no country, so the label stays empty: the detection returns the address at once
  // and does not wait 300 ms for a fuller reply.
  EXPECT_EQ(r->label, "");

  // A failure and an answer without address do not stop a later address.
  r = detectScripted({{"a", {milliseconds(0), R"({"status":"fail","message":"quota"})", ""}},
                      {"b", {milliseconds(0), R"({"country":"X"})", ""}},
                      {"c", {milliseconds(200), R"({"ip":"3.3.3.3","country":"CH","region":"ZH"})", ""}},
                      {"d", {milliseconds(0), "", "curl via socks failed: boom"}}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The other three entries have all finished without an address by the time "c" answers at 200
  // ms, so the detection has to keep waiting while a lookup is still outstanding.
  EXPECT_EQ(r->ip, "3.3.3.3");
  EXPECT_EQ(r->label, "CH \xC2\xB7 ZH");
}

TEST(EgressTest, FailuresReportTheLastOne) {
  using std::chrono::milliseconds;
  // The entries finish in the order a (0 ms), d (50), b (150), c (300). The reported error is that
  // of the last to finish, "c", not of the last in the list. The gaps must stay wide enough to
  // keep this order on a slow machine.
  auto r = detectScripted({{"a", {milliseconds(0), R"({"status":"fail","message":"quota"})", ""}},
                           {"b", {milliseconds(150), "", "curl via socks failed: b"}},
                           {"c", {milliseconds(300), "", "curl via socks failed: c"}},
                           {"d", {milliseconds(50), R"({"ip":""})", ""}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "curl via socks failed: c");

  // All four replies parse but none holds an address, a null included, so there is no specific
  // error to pass on and the general text is used.
  r = detectScripted({{"a", {milliseconds(0), R"({"status":"success"})", ""}},
                      {"b", {milliseconds(0), R"({})", ""}},
                      {"c", {milliseconds(0), R"({"ip":null})", ""}},
                      {"d", {milliseconds(0), R"({"ip":""})", ""}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "egress lookup failed");
}

TEST(EgressTest, CurlFailuresAreReported) {
  // curl missing from the search path: the start error.
  testkit::TempDir empty;
  // Held in an optional so that the original PATH can be put back in the middle of the test
  // instead of at its end.
  std::optional<testkit::ScopedEnv> path;
  path.emplace("PATH", empty.str());
  auto missing = curlThroughSocks("127.0.0.1:1", "http://ip-api.com/json/");
  // PATH has to be restored before the second curlThroughSocks call, which would otherwise fail to
  // find curl as well.
  path.reset();
  ASSERT_FALSE(missing.ok());
  const std::string notStarted = "curl via socks failed: fork/exec curl";
  EXPECT_EQ(missing.error().message().rfind(notStarted, 0), 0u) << missing.error().message();

  // Nothing listens on the SOCKS5 port: curl's own message.
  auto refused = curlThroughSocks("127.0.0.1:1", "http://ip-api.com/json/");
  ASSERT_FALSE(refused.ok());
#ifdef _WIN32
  // Without a curl program the start error comes back here too, and curl's own message cannot be
  // tested.
  if (refused.error().message().rfind(notStarted, 0) == 0) {
    GTEST_SKIP() << "no curl program on this system (Wine ships none): " << refused.error().message();
  }
#endif
  // The text after the bracket is curl's exit number and wording, which this check leaves open.
  EXPECT_EQ(refused.error().message().rfind("curl via socks failed: curl: (", 0), 0u) << refused.error().message();
}

// A SOCKS5 port that takes the connection and never answers keeps curl
// waiting for up to its own 8 seconds; the detection's bound ends it sooner
// and says why.
TEST(EgressTest, RunsPastTheBoundAreEndedAndSaySo) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor listens but never accepts; the system
  // still completes the connection, so curl connects and then waits. It must stay alive until the
  // detection has returned.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string socks = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  // With one probe its failure is also the final result, so the message can be compared exactly.
  const std::vector<EgressProbe> probe = {egressProbes()[0]};
  // The 1500 ms bound is well below curl's own 8 seconds, so the bound has to be what ends the
  // run.
  auto r = detectEgressWith(socks, probe, curlThroughSocks, std::chrono::milliseconds(1500));
  ASSERT_FALSE(r.ok());
#ifdef _WIN32
  if (r.error().message().rfind("curl via socks failed: fork/exec curl", 0) == 0) {
    GTEST_SKIP() << "no curl program on this system (Wine ships none): " << r.error().message();
  }
#endif
  // The bound is reported in seconds, 1500 ms as 1.5s, and takes the place of any message from
  // curl.
  EXPECT_EQ(r.error().message(), "curl via socks failed: no answer within 1.5s");
}

}  // namespace
}  // namespace orv::agent
