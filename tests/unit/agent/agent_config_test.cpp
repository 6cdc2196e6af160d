// Settings, native-messaging framing, hysteria.yaml and the ERP reply.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "agent/erp_client.hpp"
#include "agent/hysteria_conf.hpp"
#include "agent/native_messaging.hpp"
#include "agent/settings.hpp"
#include "agent_harness.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "testkit.hpp"

namespace orv::agent {
namespace {

Settings settingsWith(const std::map<std::string, std::string>& env, const std::string& exe) {
  return settingsFrom(
      [&](std::string_view name) {
        // The map's default ordering compares std::string keys, so the string_view has to become a
        // string before the lookup.
        auto it = env.find(std::string(name));
        // An absent name reads as an empty string, so settingsFrom sees no difference between a
        // variable that is unset and one set to nothing.
        return it == env.end() ? std::string() : it->second;
      },
      exe);
}

// The tunnel program's file name on this system.
const std::string kHysteria = testkit::exeName("hysteria");

TEST(SettingsTest, DefaultsFollowTheExecutablesFolder) {
  const Settings s = settingsWith({}, "/X/bin/orv-agent");
  EXPECT_EQ(s.authToken, "");
  EXPECT_EQ(s.listenAddr, "127.0.0.1:1081");
  EXPECT_EQ(s.socksAddr, "127.0.0.1:1080");
  // Joined with the system's own separator.
  EXPECT_EQ(s.hysteria, platform::joinPath("/X/bin", kHysteria));
  EXPECT_EQ(s.dataDir, "/X/bin");
  // The configuration sits one folder above the program: /X/bin/orv-agent leads to
  // /X/hysteria.yaml, while the data folder stays /X/bin.
  EXPECT_EQ(s.hyConfPath, platform::joinPath("/X", "hysteria.yaml"));
  EXPECT_FALSE(s.isChild);
}

// With no executable path there is no folder to build on, so the names stay relative and the data
// folder becomes the working directory.
TEST(SettingsTest, UnknownExecutableGivesRelativeNames) {
  const Settings s = settingsWith({}, "");
  EXPECT_EQ(s.hysteria, kHysteria);
  EXPECT_EQ(s.dataDir, ".");
  EXPECT_EQ(s.hyConfPath, "hysteria.yaml");
}

TEST(SettingsTest, VariablesUsedVerbatimAndEmptyCountsAsUnset) {
  const Settings s = settingsWith({{"ORV_AGENT_AUTH", " tok "},
                                   {"ORV_AGENT_LISTEN", ""},
                                   {"ORV_AGENT_SOCKS", "127.0.0.1:12080"},
                                   {"ORV_AGENT_HYSTERIA", "/opt/hy2"},
                                   {"ORV_AGENT_DATA", "/data"},
                                   {"ORV_AGENT_HYCONF", "/data/hy.yaml"}},
                                  "/X/bin/orv-agent");
  // The spaces around the token survive, since values are not trimmed.
  EXPECT_EQ(s.authToken, " tok ");
  // ORV_AGENT_LISTEN is present but empty, so the default address stands.
  EXPECT_EQ(s.listenAddr, "127.0.0.1:1081");
  EXPECT_EQ(s.socksAddr, "127.0.0.1:12080");
  EXPECT_EQ(s.hysteria, "/opt/hy2");
  EXPECT_EQ(s.dataDir, "/data");
  EXPECT_EQ(s.hyConfPath, "/data/hy.yaml");
}

TEST(SettingsTest, OnlyExactlyOneMakesAChild) {
  // The comparison is with the whole value, so a space on either side of the 1 already makes it
  // false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true}, {"1 ", false}, {" 1", false}, {"true", false}, {"0", false}, {"", false}};
  for (const auto& [value, child] : cases) {
    EXPECT_EQ(settingsWith({{"ORV_AGENT_CHILD", value}}, "/X/bin/orv-agent").isChild, child) << value;
  }
}

TEST(SettingsTest, ExitSettingsReadAndPassedOnToChildren) {
  struct Case {
    std::string pin, interval;
    bool pinning;
    long long ms;
  };
  // Pinning is turned off by "0" alone; other text such as "no" leaves it on. A bare number counts
  // as seconds, so "7" gives 7000 ms. Zero, negative, fractional and oversized values, and "5h",
  // all fall back to the default of 300000 ms instead of being rejected or clamped.
  const std::vector<Case> cases = {
      {"", "", true, 300000},     {"0", "", false, 300000},   {"1", "30s", true, 30000},
      {"no", "500ms", true, 500}, {"", "2m", true, 120000},   {"", "7", true, 7000},
      {"", "0s", true, 300000},   {"", "5h", true, 300000},   {"", "-1s", true, 300000},
      {"", "1.5s", true, 300000}, {"", "9999999999", true, 300000},
  };
  for (const auto& c : cases) {
    const Settings s = settingsWith({{"ORV_AGENT_EXIT_PIN", c.pin}, {"ORV_AGENT_EXIT_CHECK_INTERVAL", c.interval}},
                                    "/X/bin/orv-agent");
    EXPECT_EQ(s.exitPinning, c.pinning) << c.pin;
    EXPECT_EQ(s.exitCheckInterval.count(), c.ms) << c.interval;
    // A child agent started with these entries reads the same settings.
    std::map<std::string, std::string> childEnv;
    // The settings are written out as variables and read back through the same reader. The 500 ms
    // row would expose a form that rounds to whole seconds, and the "0s" row has to hand on the
    // 300000 ms that was settled on.
    for (const auto& [k, v] : exitSettingsEnv(s)) childEnv[k] = v;
    const Settings child = settingsWith(childEnv, "/X/bin/orv-agent");
    EXPECT_EQ(child.exitPinning, s.exitPinning) << c.pin;
    EXPECT_EQ(child.exitCheckInterval, s.exitCheckInterval) << c.interval;
  }
}

// Builds a native message by hand: four length bytes, lowest first, then the body. A length of 258
// gives the bytes 02 01 00 00. The length is a separate argument and is not checked against the
// body, so a test can announce more or fewer bytes than it supplies.
std::string frame(uint32_t n, std::string_view body) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(body);
  return out;
}

TEST(NativeMessagingTest, ReadsFramesAndRefusesBadLengths) {
  // A body of exactly the permitted size, for the row that has to be accepted; one more byte in
  // the announced length must be refused.
  const std::string big(kMaxNativeMessage, 'x');
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> want;
    size_t leftUnread;
  };
  // The last column counts the bytes the reader must leave in the stream. A zero or excessive
  // length is refused after the four length bytes, so the bodies "{}" and "abc" stay behind as 2
  // and 3 bytes. A truncated body is consumed before the shortage shows, which leaves 0.
  const std::vector<Case> cases = {
      {"normal", frame(2, "{}"), std::string("{}"), 0},
      {"empty input", "", std::nullopt, 0},
      {"short length", std::string("\x02\x00", 2), std::nullopt, 0},
      {"zero length", frame(0, "{}"), std::nullopt, 2},
      {"exactly 1 MiB", frame(kMaxNativeMessage, big), big, 0},
      {"1 MiB + 1 is not read", frame(kMaxNativeMessage + 1, "abc"), std::nullopt, 3},
      {"truncated body", frame(10, "abc"), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    EXPECT_EQ(readNativeMessage(in), c.want) << c.name;
    in.clear();
    // These iterators read the stream's buffer directly, so the string holds exactly what
    // readNativeMessage did not take.
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest.size(), c.leftUnread) << c.name;
  }
}

TEST(NativeMessagingTest, WritesLittleEndianLengthAndEscapedToken) {
  std::ostringstream out;
  writeNativeMessage(out, tokenReply("a<b>&\"c"));
  // In this raw literal the backslashes are real characters: <, > and & must go out as
  // six-character escapes and the quote as a backslash pair.
  const std::string body = R"({"token":"a\u003cb\u003e\u0026\"c"})";
  // The length counts the escaped body, not the token: the 7-character token makes a body of 35
  // bytes, so the frame starts with 23 00 00 00 in hexadecimal.
  EXPECT_EQ(out.str(), frame(static_cast<uint32_t>(body.size()), body));
}

TEST(HysteriaConfTest, FileBytesAndQuoting) {
  HysteriaParams p;
  p.Host = "2001:db8::1";
  p.Port = 443;
  p.Auth = "a\"\\b";
  p.Obfs = "";
  // SNI has not been set yet, so the server name falls back to Host. The obfs block is written
  // even though its password is empty.
  EXPECT_EQ(renderHysteriaConf(p, "127.0.0.1:1080"),
            "server: 2001:db8::1:443\n"
            "auth: \"a\\\"\\\\b\"\n"
            "tls:\n"
            "  sni: \"2001:db8::1\"\n"
            "  insecure: false\n"
            "obfs:\n"
            "  type: salamander\n"
            "  salamander:\n"
            "    password: \"\"\n"
            "socks5:\n"
            "  listen: 127.0.0.1:1080\n");
  // The same parameters are changed in place, and the second rendering is searched just for the
  // lines these three fields affect.
  p.SNI = "sni.example";
  p.Insecure = true;
  p.Obfs = "pw";
  const std::string text = renderHysteriaConf(p, "127.0.0.1:9");
  EXPECT_NE(text.find("  sni: \"sni.example\"\n  insecure: true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    password: \"pw\"\n"), std::string::npos) << text;
}

TEST(HysteriaConfTest, YamlQuoteNeverBreaksALine) {
  // A raw line break inside a value would end its line and let the rest be read as further keys,
  // as the "socks5:" row attempts. Line breaks, the Unicode separators YAML also knows as breaks,
  // and control bytes therefore become escapes, while ordinary multi-byte text passes through
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"\\b", "\"a\\\"\\\\b\""},
      {"x\nsocks5:\n  listen: 0.0.0.0:1", "\"x\\nsocks5:\\n  listen: 0.0.0.0:1\""},
      {std::string("t\tr\r\x01\x7f", 6), "\"t\\tr\\r\\x01\\x7F\""},
      {"\xE2\x80\xA8|\xC2\x85", "\"\\L|\\N\""},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(yamlQuote(in), want) << in;
}

TEST(HysteriaConfTest, WritesOwnerOnlyAndReplacesContent) {
  const testkit::TempDir tmp;
  const auto& dir = tmp.path;
  const std::string path = platform::utf8Path(dir / "hysteria.yaml");
  // The earlier file is both longer and more widely readable than the new one, so leftover bytes
  // or a kept 0644 mode would show up below. These calls return an error value, hence ASSERT_FALSE
  // for success.
  ASSERT_FALSE(platform::writeFile(path, std::string(4096, 'x'), 0644));
  HysteriaParams p{"h.example", 8443, "secret", "o", "", false};
  ASSERT_FALSE(writeHysteriaConf(p, "127.0.0.1:1080", path));
  // The mode is compared just where testkit reports that file modes are kept.
  if (testkit::fileModesKept()) {
    EXPECT_EQ(testkit::fileMode(path), 0600u);
  }
  EXPECT_EQ(*platform::readFile(path), renderHysteriaConf(p, "127.0.0.1:1080"));
  // The folder is not created.
  EXPECT_TRUE(writeHysteriaConf(p, "127.0.0.1:1080", platform::utf8Path(dir / "missing" / "h.yaml")));
}

TEST(HysteriaConfTest, ErpReplyDecoding) {
  struct Case {
    std::string body;
    std::string wantErr;  // empty: success
  };
  // Keys match in any letter case and text after the first JSON value is ignored. Missing
  // parameters, a port of 0, an empty auth, or a host containing a space or newline count as "not
  // ready", with the status quoted or left empty. A value of the wrong type, such as the port as a
  // string, is a parse error instead.
  const std::vector<Case> cases = {
      {R"({"data":{"hysteria":{"host":"h","port":443,"auth":"a"},"status":"ready"}})", ""},
      {R"({"DATA":{"Hysteria":{"HOST":"h","Port":443,"auth":"a","obfs":""}}} trailing)", ""},
      {R"({"data":{"hysteria":null,"status":"pending"}})", "hysteria params not ready (status=pending)"},
      {R"({"data":{"status":"pending"}})", "hysteria params not ready (status=pending)"},
      {R"({"data":{"hysteria":{"host":"h","port":0,"auth":"a"}}})", "hysteria params not ready (status=)"},
      {R"({"data":{"hysteria":{"host":"h","port":1,"auth":""}}})", "hysteria params not ready (status=)"},
      {R"({"data":{"hysteria":{"host":"h x","port":1,"auth":"a"}}})", "hysteria params not ready (status=)"},
      {R"({"data":{"hysteria":{"host":"h\nauth: x","port":1,"auth":"a"}}})", "hysteria params not ready (status=)"},
      {R"({})", "hysteria params not ready (status=)"},
      {R"(null)", "hysteria params not ready (status=)"},
      {R"({"data":{"hysteria":{"host":"h","port":"443","auth":"a"}}})", "parse hysteria params response: "},
      {R"({"data":[]})", "parse hysteria params response: "},
      {"<html>", "parse hysteria params response: "},
      {"", "parse hysteria params response: EOF"},
  };
  for (const auto& c : cases) {
    auto r = parseHysteriaReply(c.body);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
      // The expected host, port and flag are fixed here and not taken from the table, so a new
      // success row has to use "h" and 443 as well.
      EXPECT_EQ(r->Host, "h");
      EXPECT_EQ(r->Port, 443);
      EXPECT_FALSE(r->Insecure);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      // rfind with position 0 tests for a prefix, which leaves the parser's own detail after the
      // colon open.
      EXPECT_EQ(r.error().message().rfind(c.wantErr, 0), 0u) << c.body << " -> " << r.error().message();
    }
  }
}

TEST(ConnectReqTest, DecodingIsLenient) {
  struct Case {
    std::string body;
    bool ok;
    ConnectReq want;
  };
  // Unknown keys and a second JSON value are ignored, a missing order_no stays empty, and "null"
  // decodes to an empty request. A wrongly typed field fails the whole body even when the others
  // are good.
  const std::vector<Case> cases = {
      {R"({"erp":"http://e","token":"t","order_no":"o"})", true, {"http://e", "t", "o"}},
      {R"({"ERP":"http://e","Token":"t","x":1} {"erp":"ignored"})", true, {"http://e", "t", ""}},
      {"null", true, {}},
      {"", false, {}},
      {"not json", false, {}},
      {R"({"erp":"e","token":"t","order_no":7})", false, {}},
      {"[1]", false, {}},
  };
  for (const auto& c : cases) {
    const auto r = decodeConnectReq(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body << ": " << r.error().message();
    // The check above does not stop the test on a mismatch, so both conditions are needed before
    // the value may be read.
    if (c.ok && r.ok()) {
      EXPECT_EQ(r->ERP, c.want.ERP);
      EXPECT_EQ(r->Token, c.want.Token);
      EXPECT_EQ(r->OrderNo, c.want.OrderNo);
    }
  }
}

using testing::FakeErp;

TEST(FetchHysteriaTest, RequestShapeAndQueryEscaping) {
  FakeErp erp;
  erp.reply(200, R"({"data":{"hysteria":{"host":"h","port":443,"auth":"a","sni":"s","insecure":true},"status":"ok"}})");
  // The order number is form-encoded for the query: the space becomes a plus and the slash %2F,
  // giving A+1%2F2.
  auto r = fetchHysteria({erp.base(), "tok", "A 1/2"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->SNI, "s");
  EXPECT_TRUE(r->Insecure);
  EXPECT_EQ(erp.lastTarget(), "/api/cloud-service/hysteria?order_no=A+1%2F2");
  EXPECT_EQ(erp.lastHeader("Authorization"), "Bearer tok");
  EXPECT_EQ(erp.lastHeader("Accept"), "application/json");

  // The path is appended to the base as it stands, so a base ending in a slash yields a double
  // one. An empty order number drops the query altogether.
  ASSERT_TRUE(fetchHysteria({erp.base() + "/", "tok", ""}).ok());
  EXPECT_EQ(erp.lastTarget(), "//api/cloud-service/hysteria");
}

TEST(FetchHysteriaTest, FailuresCarryTheirMessages) {
  FakeErp erp;
  const std::string good = R"({"data":{"hysteria":{"host":"h","port":443,"auth":"a"}}})";
  // The body is a usable reply, which shows that the status is judged first: 201 is an error
  // although it is a success code.
  erp.reply(201, good);
  auto created = fetchHysteria({erp.base(), "t", ""});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), "hysteria params HTTP 201: " + good);

  // The body is 500 bytes long and the message keeps the first 200, which are exactly the a's; a
  // single b would mean the cut had moved.
  erp.reply(500, std::string(200, 'a') + std::string(300, 'b'));
  auto failed = fetchHysteria({erp.base(), "t", ""});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "hysteria params HTTP 500: " + std::string(200, 'a'));

  // The server answers after 1500 ms while the client waits 300 ms, so the call has to end by its
  // own timeout.
  erp.reply(200, "", std::chrono::milliseconds(1500));
  auto slow = fetchHysteria({erp.base(), "t", ""}, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message().rfind("hysteria params request: ", 0), 0u) << slow.error().message();

  auto bad = fetchHysteria({"not a url", "t", ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("hysteria params request: ", 0), 0u) << bad.error().message();
  // The token never appears in an error that reaches the log.
  EXPECT_EQ(bad.error().message().find("Bearer"), std::string::npos);
}

}  // namespace
}  // namespace orv::agent
