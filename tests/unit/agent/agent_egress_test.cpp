// Egress: the label, the four reply parsers, and how the parallel lookups
// pick their answer.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <optional>
#include <thread>

#include "agent/egress_probes.hpp"
#include "agent/exit_guard.hpp"
#include "common/log.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "testkit.hpp"

namespace orv::agent {
namespace {

TEST(EgressTest, LabelFromCountryCityRegion) {
  struct Case {
    std::string country, region, city, label;
  };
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
    EXPECT_EQ(e.region, c.region);
  }
  EXPECT_EQ(json::dump(toJson(newEgressInfo("1.2.3.4", "", "", ""))),
            R"({"ip":"1.2.3.4","country":"","region":"","city":"","label":"","countryCode":""})");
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

// What each service really answers (the shapes of their documented replies,
// with the members the readers skip), and what the reader makes of it.
TEST(EgressTest, ReadersOfEachServicesReplies) {
  struct Case {
    std::string name;
    std::function<ProbeResult(std::string_view)> parse;
    std::string body;
    std::string ip, country, code, label, err;  // err: the start of the failure
  };
  const std::vector<Case> cases = {
      {"ip-api", parseIPAPIEgress,
       R"({"status":"success","country":"Japan","countryCode":"JP","regionName":"Tokyo","city":"Chiyoda",)"
       R"("query":"203.0.113.10"})",
       "203.0.113.10", "Japan", "JP", "Japan \xC2\xB7 Chiyoda", ""},
      {"ip-api in another language", parseIPAPIEgress,
       R"({"query":"24.48.0.1","status":"success","country":"加拿大","countryCode":"CA","region":"QC",)"
       R"("regionName":"Quebec","city":"蒙特利尔","zip":"H1K","lat":45.6085,"lon":-73.5493,)"
       R"("timezone":"America/Toronto","isp":"Le Groupe Videotron Ltee","as":"AS5769 Videotron Telecom Ltee"})",
       "24.48.0.1", "加拿大", "CA", "加拿大 \xC2\xB7 蒙特利尔", ""},
      {"ip-api without a code", parseIPAPIEgress, R"({"status":"success","country":"Japan","query":"203.0.113.10"})",
       "203.0.113.10", "Japan", "", "Japan", ""},
      {"ip-api with a code that is none", parseIPAPIEgress,
       R"({"status":"success","country":"Japan","countryCode":"JPN","query":"203.0.113.10"})", "203.0.113.10",
       "Japan", "", "Japan", ""},
      {"ip-api IPv6", parseIPAPIEgress,
       R"({"status":"success","country":"Germany","countryCode":"de","query":"2001:DB8:0:0::1"})", "2001:db8::1",
       "Germany", "DE", "Germany", ""},
      {"ip-api private range", parseIPAPIEgress, R"({"status":"fail","message":"private range","query":"10.0.0.1"})",
       "", "", "", "", "private range"},
      {"ip-api code of the wrong type", parseIPAPIEgress, R"({"status":"success","countryCode":81})", "", "", "", "",
       "parse ip-api response: "},
      {"ip.sb geoip", parseGeoIPEgress,
       R"({"organization":"Example Net","longitude":139.6895,"timezone":"Asia/Tokyo","isp":"Example Net",)"
       R"("offset":32400,"asn":64500,"asn_organization":"Example Net","country":"Japan","ip":"203.0.113.10",)"
       R"("latitude":35.6897,"continent_code":"AS","country_code":"JP","region":"Tokyo","city":"Tokyo",)"
       R"("region_code":"13"})",
       "203.0.113.10", "Japan", "JP", "Japan \xC2\xB7 Tokyo", ""},
      {"ip.sb geoip without region and city", parseGeoIPEgress,
       R"({"ip":"198.51.100.4","country":"United States","country_code":"US","continent_code":"NA",)"
       R"("latitude":37.751,"longitude":-97.822,"offset":-18000,"asn":64501})",
       "198.51.100.4", "United States", "US", "United States", ""},
      {"ipinfo", parseIPInfoEgress,
       R"({"ip":"203.0.113.10","hostname":"h.example","city":"Tokyo","region":"Tokyo","country":"JP",)"
       R"("loc":"35.6895,139.6917","org":"AS64500 Example Net","postal":"100-0001","timezone":"Asia/Tokyo",)"
       R"("readme":"https://ipinfo.io/missingauth"})",
       "203.0.113.10", "JP", "JP", "JP \xC2\xB7 Tokyo", ""},
      {"ipinfo bogon", parseIPInfoEgress, R"({"ip":"127.0.0.1","bogon":true})", "127.0.0.1", "", "", "", ""},
      {"ipify", parseIPifyEgress, R"({"ip":"203.0.113.10"})", "203.0.113.10", "", "", "", ""},
      {"ipify IPv6", parseIPifyEgress, R"({"ip":"2001:db8::a"})", "2001:db8::a", "", "", "", ""},
      {"ipify not an address", parseIPifyEgress, R"({"ip":"localhost"})", "", "", "", "",
       R"(ipify answered an address that is not an IP address: "localhost")"},
      {"ip-api address with a line of its own", parseIPAPIEgress,
       R"({"status":"success","country":"Japan","countryCode":"JP","query":"1.2.3.4\nforged line"})", "", "", "", "",
       R"(ip-api answered an address that is not an IP address: "1.2.3.4\nforged line")"},
      {"ipinfo address with a zone", parseIPInfoEgress, R"({"ip":"fe80::1%eth0","country":"JP"})", "", "", "", "",
       "ipinfo answered an address that is not an IP address: "},
      {"ip.sb address with a blank", parseGeoIPEgress, R"({"ip":"203.0.113.10 ","country_code":"JP"})", "", "", "",
       "", "ip.sb geoip answered an address that is not an IP address: "},
  };
  for (const auto& c : cases) {
    const ProbeResult r = c.parse(c.body);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message().rfind(c.err, 0), 0u) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->ip, c.ip) << c.name;
    EXPECT_EQ(r->country, c.country) << c.name;
    EXPECT_EQ(r->countryCode, c.code) << c.name;
    EXPECT_EQ(r->label, c.label) << c.name;
  }
}

// The exit's time zone and coordinates, as each service gives them; a
// missing or malformed one is left out, and never fails the look.
TEST(EgressTest, ReadersKeepTheTimeZoneAndCoordinatesWhereGiven) {
  struct Case {
    std::string name;
    std::function<ProbeResult(std::string_view)> parse;
    std::string body;
    std::string timeZone;
    std::optional<std::pair<double, double>> coordinates;
  };
  const std::string ipApi = R"({"status":"success","country":"Japan","countryCode":"JP","query":"203.0.113.10")";
  const std::string ipSb = R"({"ip":"203.0.113.10","country":"Japan","country_code":"JP")";
  const std::string ipinfo = R"({"ip":"203.0.113.10","country":"JP")";
  const std::vector<Case> cases = {
      {"ip-api", parseIPAPIEgress, ipApi + R"(,"timezone":"Asia/Tokyo","lat":35.6895,"lon":139.6917})", "Asia/Tokyo",
       std::pair{35.6895, 139.6917}},
      {"ip-api, three-part zone, south and west", parseIPAPIEgress,
       ipApi + R"(,"timezone":"America/Argentina/Buenos_Aires","lat":-34.6,"lon":-58.38})",
       "America/Argentina/Buenos_Aires", std::pair{-34.6, -58.38}},
      {"ip-api without them", parseIPAPIEgress, ipApi + "}", "", std::nullopt},
      {"ip-api coordinates as text", parseIPAPIEgress, ipApi + R"(,"timezone":"Asia/Tokyo","lat":"35.6","lon":"139.6"})",
       "Asia/Tokyo", std::nullopt},
      {"ip-api one coordinate", parseIPAPIEgress, ipApi + R"(,"lat":35.6})", "", std::nullopt},
      {"ip-api latitude out of range", parseIPAPIEgress, ipApi + R"(,"lat":135.6,"lon":139.6})", "", std::nullopt},
      {"ip-api zone of the wrong type", parseIPAPIEgress, ipApi + R"(,"timezone":9,"lat":1,"lon":2})", "",
       std::pair{1.0, 2.0}},
      {"ip-api zone with a line break", parseIPAPIEgress, ipApi + R"(,"timezone":"Asia/Tokyo\nforged"})", "",
       std::nullopt},
      {"ip-api zone climbing folders", parseIPAPIEgress, ipApi + R"(,"timezone":"../../etc/passwd"})", "",
       std::nullopt},
      {"ip.sb geoip", parseGeoIPEgress,
       ipSb + R"(,"timezone":"Asia/Tokyo","offset":32400,"latitude":35.6897,"longitude":139.6895})", "Asia/Tokyo",
       std::pair{35.6897, 139.6895}},
      {"ip.sb geoip without a zone", parseGeoIPEgress, ipSb + R"(,"latitude":37.751,"longitude":-97.822})", "",
       std::pair{37.751, -97.822}},
      {"ip.sb geoip coordinates null", parseGeoIPEgress, ipSb + R"(,"latitude":null,"longitude":null})", "",
       std::nullopt},
      {"ipinfo", parseIPInfoEgress, ipinfo + R"(,"loc":"35.6895,139.6917","timezone":"Asia/Tokyo"})", "Asia/Tokyo",
       std::pair{35.6895, 139.6917}},
      {"ipinfo without loc", parseIPInfoEgress, ipinfo + R"(,"timezone":"Etc/GMT+9"})", "Etc/GMT+9", std::nullopt},
      {"ipinfo loc malformed", parseIPInfoEgress, ipinfo + R"(,"loc":"35.6895;139.6917"})", "", std::nullopt},
      {"ipinfo loc with trailing text", parseIPInfoEgress, ipinfo + R"(,"loc":"35.6895,139.6917x"})", "",
       std::nullopt},
      {"ipinfo loc of the wrong type", parseIPInfoEgress, ipinfo + R"(,"loc":[35.6,139.6],"timezone":"UTC"})", "UTC",
       std::nullopt},
      {"ipify", parseIPifyEgress, R"({"ip":"203.0.113.10"})", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const ProbeResult r = c.parse(c.body);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->ip, "203.0.113.10") << c.name;
    EXPECT_EQ(r->timeZone, c.timeZone) << c.name;
    ASSERT_EQ(r->latitude.has_value(), c.coordinates.has_value()) << c.name;
    EXPECT_EQ(r->longitude.has_value(), c.coordinates.has_value()) << c.name;
    if (c.coordinates) {
      EXPECT_DOUBLE_EQ(*r->latitude, c.coordinates->first) << c.name;
      EXPECT_DOUBLE_EQ(*r->longitude, c.coordinates->second) << c.name;
    }
  }
}

// The time zone and coordinates are kept with the exit record and read back;
// a record without them has none.
TEST(EgressTest, RecordsKeepTheTimeZoneAndCoordinates) {
  testkit::TempDir tmp;
  ExitRecords records(tmp.str(kExitRecordsFile));
  auto seen = parseIPAPIEgress(R"({"status":"success","country":"Japan","countryCode":"JP","city":"Chiyoda",)"
                               R"("query":"203.0.113.10","timezone":"Asia/Tokyo","lat":35.6895,"lon":139.6917})");
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  ASSERT_FALSE(records.put("ORD-1", PinnedExit{*seen, {}}));
  auto none = parseIPifyEgress(R"({"ip":"198.51.100.1"})");
  ASSERT_TRUE(none.ok());
  ASSERT_FALSE(records.put("ORD-2", PinnedExit{*none, {}}));

  auto all = records.load();
  ASSERT_TRUE(all.ok()) << all.error().message();
  const EgressInfo& tokyo = all->at("ORD-1").exit;
  EXPECT_EQ(tokyo.timeZone, "Asia/Tokyo");
  ASSERT_TRUE(tokyo.latitude && tokyo.longitude);
  EXPECT_DOUBLE_EQ(*tokyo.latitude, 35.6895);
  EXPECT_DOUBLE_EQ(*tokyo.longitude, 139.6917);
  EXPECT_EQ(tokyo.countryCode, "JP");
  const EgressInfo& bare = all->at("ORD-2").exit;
  EXPECT_EQ(bare.timeZone, "");
  EXPECT_FALSE(bare.latitude || bare.longitude);
  EXPECT_EQ(json::dump(toJson(bare)),
            R"({"ip":"198.51.100.1","country":"","region":"","city":"","label":"","countryCode":""})");

  // A record edited by hand into nonsense keeps its exit, without the place.
  auto odd = egressFromJson(json::Value::parse(
      R"({"ip":"203.0.113.10","timeZone":"Asia/Tokyo; rm","latitude":"x","longitude":139.6})"));
  ASSERT_TRUE(odd.ok()) << odd.error().message();
  EXPECT_EQ(odd->timeZone, "");
  EXPECT_FALSE(odd->latitude || odd->longitude);
  EXPECT_FALSE(egressFromJson(json::Value::parse(R"({"ip":7})")).ok());
}

// A reply larger than any lookup answer is refused by every reader, unread.
TEST(EgressTest, ReadersRefuseOversizedReplies) {
  const std::string big = R"({"ip":"203.0.113.10","pad":")" + std::string(kLookupReplyLimit, 'x') + R"("})";
  for (const auto& probe : egressProbes()) {
    const ProbeResult r = probe.parse(big);
    ASSERT_FALSE(r.ok()) << probe.url;
    EXPECT_NE(r.error().message().find("reply larger than 65536 bytes"), std::string::npos) << r.error().message();
  }
}

// The same exit as two services name it is the same exit; another address
// or another country code is a move; a record or look without a code says
// nothing about the country.
TEST(EgressTest, ExitMovedComparesAddressAndCountryCode) {
  struct Case {
    std::string name;
    EgressInfo recorded, seen;
    bool moved;
  };
  const auto exit = [](std::string ip, std::string country, std::string code) {
    EgressInfo e = newEgressInfo(ip, country, "", "");
    e.countryCode = std::move(code);
    return e;
  };
  const std::vector<Case> cases = {
      {"name and code of the same country", exit("203.0.113.10", "Japan", "JP"), exit("203.0.113.10", "JP", "JP"),
       false},
      {"code in another case", exit("203.0.113.10", "Japan", "JP"), exit("203.0.113.10", "Japan", "jp"), false},
      {"another country code", exit("203.0.113.10", "Japan", "JP"), exit("203.0.113.10", "United States", "US"),
       true},
      {"another address", exit("203.0.113.10", "Japan", "JP"), exit("203.0.113.11", "Japan", "JP"), true},
      {"look without a code", exit("203.0.113.10", "Japan", "JP"), exit("203.0.113.10", "", ""), false},
      {"old record without a code", exit("203.0.113.10", "Japan", ""), exit("203.0.113.10", "JP", "JP"), false},
      {"old record, another address", exit("203.0.113.10", "Japan", ""), exit("198.51.100.1", "JP", "JP"), true},
      {"same IPv6 address written otherwise", exit("2001:db8::1", "", "DE"), exit("2001:DB8:0::1", "", "DE"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(exitMoved(c.recorded, c.seen), c.moved) << c.name;
}

// exit-pins.json as the earlier agent wrote it (no country code) is still
// read; a confirming look with a code fills it in; records keep the code.
TEST(EgressTest, RecordsWithoutCountryCodeAreReadAndCompleted) {
  testkit::TempDir tmp;
  const std::string file = tmp.str(kExitRecordsFile);
  testkit::writeAll(file, R"({"orders":{"ORD-1":{"ip":"203.0.113.10","country":"Japan","region":"Tokyo",)"
                          R"("city":"Chiyoda","label":"Japan \u00b7 Chiyoda"}}})");
  ExitRecords records(file);
  auto rec = records.find("ORD-1");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  ASSERT_TRUE(rec->has_value());
  EXPECT_EQ((*rec)->exit.country, "Japan");
  EXPECT_EQ((*rec)->exit.countryCode, "");

  auto seen = parseIPInfoEgress(R"({"ip":"203.0.113.10","city":"Tokyo","region":"Tokyo","country":"JP"})");
  ASSERT_TRUE(seen.ok());
  EXPECT_FALSE(exitMoved((*rec)->exit, *seen));
  const auto completed = withCountryCode((*rec)->exit, *seen);
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->countryCode, "JP");
  EXPECT_EQ(completed->country, "Japan");  // the display name stays the recorded one
  EXPECT_EQ(completed->label, "Japan \xC2\xB7 Chiyoda");
  EXPECT_FALSE(withCountryCode(*completed, *seen).has_value());  // nothing more to fill in

  ASSERT_FALSE(records.put("ORD-1", PinnedExit{*completed, {}}));
  rec = records.find("ORD-1");
  ASSERT_TRUE(rec.ok() && rec->has_value());
  EXPECT_EQ((*rec)->exit.countryCode, "JP");
  const std::string written = testkit::readAll(file);
  EXPECT_NE(written.find(R"("countryCode": "JP")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("country": "Japan")"), std::string::npos) << written;

  // Now a look from another country at the same address is a move.
  auto elsewhere = parseIPAPIEgress(R"({"status":"success","country":"Korea","countryCode":"KR",)"
                                    R"("query":"203.0.113.10"})");
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_TRUE(exitMoved((*rec)->exit, *elsewhere));
}

// A service's answer with a line break in its address: the look fails, and
// the log gets one line for it.
TEST(EgressTest, ForgedAddressIsAFailedLookAndOneLogLine) {
  std::vector<EgressProbe> probes = {{"ip-api", parseIPAPIEgress}};
  auto r = detectEgressWith("127.0.0.1:1", probes, [](const std::string&, const std::string&, CurlRuns*) {
    return Result<std::string>(
        std::string(R"({"status":"success","country":"Japan","countryCode":"JP","query":"1.2.3.4\nforged line"})"));
  });
  ASSERT_FALSE(r.ok());
  testkit::LogCapture log;
  logf("egress probe failed: {}", r.error().message());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.messages();
  EXPECT_NE(lines[0].find(R"(not an IP address: "1.2.3.4\nforged line")"), std::string::npos) << lines[0];

  // The log line itself holds whatever a message carries on one line.
  const std::string line = formatLogLine(0, "egress probe failed: a\nforged line\r\n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_NE(line.find("a\\nforged line\\r"), std::string::npos) << line;
}

// A loopback HTTP server that answers every request with a chunked body
// that never ends, counting what it sent, until the reader goes away.
class EndlessServer {
 public:
  EndlessServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    stop_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  size_t sent() const { return sent_; }
  // Whether a reader came and has gone.
  bool readerGone() const { return gone_; }

 private:
  void serve() {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    boost::asio::streambuf head;
    boost::asio::read_until(sock, head, "\r\n\r\n", ec);
    if (ec) return;
    std::string chunk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(chunk), ec);
    const std::string piece = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    while (!ec && !stop_) {
      sent_ += boost::asio::write(sock, boost::asio::buffer(piece), ec);
    }
    gone_ = !stop_;
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::atomic<bool> gone_{false};
};

bool curlAvailable() {
  auto r = curlThroughSocks("127.0.0.1:1", "http://ip-api.com/json/");
  return r.ok() || r.error().message().rfind("curl via socks failed: fork/exec curl", 0) != 0;
}

// The agent reads no more of a program's output than it asked for.
TEST(EgressTest, ProgramOutputIsReadUpToTheBound) {
  if (!curlAvailable()) GTEST_SKIP() << "no curl program on this system";
  EndlessServer endless;
  platform::ProcessSpec spec = platform::commandFor(
      testkit::exeName("curl"),
      {"--silent", "--max-time", "30", "http://127.0.0.1:" + std::to_string(endless.port()) + "/json/"});
  spec.searchPath = true;
  spec.out = platform::Stdio::capture;
  auto started = platform::Process::start(spec);
  ASSERT_TRUE(started.ok()) << started.error().message();
  platform::ProcessGuard guard(std::move(started).value());
  bool cut = false;
  auto out = guard->readOutput(kLookupReplyLimit, cut);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(cut);
  EXPECT_EQ(out->size(), kLookupReplyLimit);
}

// A lookup service that streams without end, reached as every lookup is,
// through the tunnel's SOCKS5 port: the look fails at the bound, and the
// stream is cut rather than read to curl's time limit.
TEST(EgressTest, EndlessReplyThroughTheTunnelFailsAtTheBound) {
  if (!curlAvailable()) GTEST_SKIP() << "no curl program on this system";
  EndlessServer endless;
  testkit::TempDir tmp;
  const std::string socks = "127.0.0.1:" + std::to_string(testkit::freeLoopbackPort());
  testkit::writeAll(tmp.path / "hysteria.yaml", "server: hy.example:443\nsocks5:\n  listen: " + socks + "\n");
  std::optional<testkit::ScopedEnv> routes;
  routes.emplace("ORV_FAKE_TUNNEL_ROUTES", "80=127.0.0.1:" + std::to_string(endless.port()));
  auto tunnel = testkit::startLogged(testkit::testProgram("orv-test-fake-tunnel"),
                                     {"client", "-c", tmp.str("hysteria.yaml")}, std::nullopt, tmp.str("tunnel.log"));
  routes.reset();
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message();
  ASSERT_TRUE(platform::waitForPort(socks, std::chrono::seconds(20))) << testkit::readAll(tmp.str("tunnel.log"));

  const std::vector<EgressProbe> probe = {egressProbes()[0]};
  auto r = detectEgressWith(socks, probe, curlThroughSocks);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "curl via socks failed: reply larger than 65536 bytes");
  // The reader went away: the stream ended with the look.
  EXPECT_TRUE(testkit::eventually([&] { return endless.readerGone(); }, std::chrono::seconds(20)))
      << "sent " << endless.sent();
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
