// The account store: file format, loading rules, port pairs, identifiers and
// the small helpers of the launch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "agent/agent.hpp"
#include "agent/social/social.hpp"
#include "common/text.hpp"
#include "social_test_util.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace orv::agent::social {
namespace {
namespace fs = std::filesystem;

using testutil::readAll;
using testutil::TempDir;

// Gives each test its own store in a fresh folder. dir has to be declared before m, which is built
// from its path. Tests that write the accounts file by hand create the data folder first.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<SocialManager> m =
      std::make_unique<SocialManager>(EnvironmentHost{platform::utf8Path(dir.path / "data"), platform::utf8Path(dir.path / "bin")});
  // The accounts file as a path: the store names it in UTF-8 text.
  fs::path storeFile() const { return platform::pathFromUtf8(m->store().file); }
};

// A missing file is a normal start and not an error: load returns version 1 with no accounts and
// does not create the file.
TEST_F(StoreTest, MissingFileIsAnEmptyVersionOneStore) {
  auto doc = m->store().load();
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->version, 1);
  EXPECT_TRUE(doc->accounts.empty());
  EXPECT_FALSE(fs::exists(storeFile()));
  EXPECT_EQ(m->store().file, platform::utf8Path(dir.path / "data" / "social-accounts.json"));
  // What belongs to one account lies under social/<id>, so the profile and the tunnel
  // configuration share a parent folder.
  EXPECT_EQ(m->store().profileDir("acc_1"), platform::utf8Path(dir.path / "data" / "social" / "acc_1" / "profile"));
  EXPECT_EQ(m->store().hyConfPath("acc_1"), platform::utf8Path(dir.path / "data" / "social" / "acc_1" / "hysteria.yaml"));
}

TEST_F(StoreTest, SaveWritesIndentedFileInKeyOrderWithEscapesAndOwnerOnlyMode) {
  SocialAccountsDoc doc;
  SocialAccount a;
  a.id = "acc_20250131_0a1b2c3d";
  a.platform = "tk";
  a.displayName = "A<b>&c\u2028";
  a.languages = std::vector<std::string>{"zh-CN", " en "};
  a.agentPort = 12081;
  a.socksPort = 12080;
  // These times do not fit in 32 bits, so the fields and the JSON code must keep 64-bit integers
  // whole.
  a.createdAt = 1700000000000;
  a.updatedAt = 1700000000001;
  doc.accounts.push_back(a);
  // The second account is left almost empty, to show that unset fields are still written: strings
  // as "", numbers as 0 and languages as null. Its stray byte 0xFF is stored as U+FFFD.
  SocialAccount b;
  b.id = "acc_2";
  b.displayName = std::string("bad\xff");
  doc.accounts.push_back(b);
  ASSERT_FALSE(m->store().save(doc));

  // The comparison covers every byte, including the two-space indent, the key order and the
  // missing line feed at the end. The raw literal is interrupted for the replacement character
  // because escapes have no effect inside it.
  const std::string expected = R"({
  "version": 1,
  "accounts": [
    {
      "id": "acc_20250131_0a1b2c3d",
      "platform": "tk",
      "displayName": "A\u003cb\u003e\u0026c\u2028",
      "loginName": "",
      "defaultUrl": "",
      "cloudOrderNo": "",
      "serviceName": "",
      "timezone": "",
      "languages": [
        "zh-CN",
        " en "
      ],
      "agentPort": 12081,
      "socksPort": 12080,
      "owner": "",
      "note": "",
      "lastOpenedAt": 0,
      "createdAt": 1700000000000,
      "updatedAt": 1700000000001
    },
    {
      "id": "acc_2",
      "platform": "",
      "displayName": "bad)" "\xEF\xBF\xBD" R"(",
      "loginName": "",
      "defaultUrl": "",
      "cloudOrderNo": "",
      "serviceName": "",
      "timezone": "",
      "languages": null,
      "agentPort": 0,
      "socksPort": 0,
      "owner": "",
      "note": "",
      "lastOpenedAt": 0,
      "createdAt": 0,
      "updatedAt": 0
    }
  ]
})";
  EXPECT_EQ(readAll(storeFile()), expected);
  if (testkit::fileModesKept()) {
    EXPECT_EQ(testkit::fileMode(storeFile()), 0600u);
  }
  // No temporary file is left next to the store.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "data"), fs::directory_iterator()), 1);

  auto back = m->store().load();
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->accounts.size(), 2u);
  EXPECT_EQ(back->accounts[0].displayName, a.displayName);
  EXPECT_EQ(back->accounts[0].languages, a.languages);
  // null reads back as an unset list and not as an empty one, so the two states stay distinct in
  // the file.
  EXPECT_FALSE(back->accounts[1].languages.has_value());
}

TEST_F(StoreTest, VersionIsCarriedThroughAndUnknownKeysAreDropped) {
  fs::create_directories(dir.path / "data");
  // Keys match whatever their case, as "VERSION", "ID" and "displayname" show, and text after the
  // closing brace is ignored.
  std::ofstream(storeFile()) << R"({"VERSION": 2, "extra": true, "accounts": [{"ID": "acc_x", "displayname": "X",
      "mystery": {"a": 1}, "socksPort": 12080, "agentPort": 12081}]} trailing garbage)";
  auto doc = m->store().load();
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->version, 2);
  ASSERT_EQ(doc->accounts.size(), 1u);
  EXPECT_EQ(doc->accounts[0].id, "acc_x");
  EXPECT_EQ(doc->accounts[0].displayName, "X");
  // Saving writes back the version that was loaded, 2 here, and does not reset it to 1. Unknown
  // keys are not held in the document, so the first save loses them.
  ASSERT_FALSE(m->store().save(*doc));
  const std::string text = readAll(storeFile());
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"version\": 2,\n"));
  EXPECT_EQ(text.find("mystery"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST_F(StoreTest, BrokenFilesFailWithTheStoreMessage) {
  fs::create_directories(dir.path / "data");
  // The first case is not JSON at all. The others parse but have the wrong shape: a version or
  // port given as text, an object in place of the account list, and an array at the top.
  const std::string cases[] = {
      "{not json",
      R"({"version": "2", "accounts": []})",
      R"({"accounts": [{"agentPort": "12081"}]})",
      R"({"accounts": {"id": "x"}})",
      R"([1, 2])",
  };
  for (const auto& content : cases) {
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before load reads it.
    std::ofstream(storeFile(), std::ios::trunc) << content;
    auto doc = m->store().load();
    ASSERT_FALSE(doc.ok()) << content;
    EXPECT_THAT(doc.error().message(), ::testing::StartsWith("解析 social-accounts.json 失败: ")) << content;
    // Something must follow the fixed prefix, so the message also tells what was wrong.
    EXPECT_GT(doc.error().message().size(), std::string("解析 social-accounts.json 失败: ").size());
    // A failed load leaves the file untouched, so its content can still be repaired by hand.
    EXPECT_EQ(readAll(storeFile()), content);
  }
}

// Loading decodes only bytes it has not decoded before, yet every load sees
// the file as it is now: an edit by hand of the same size and within the
// same second, a broken file after a good one, a removed file, a save.
TEST_F(StoreTest, EveryLoadSeesTheFileAsItIsNow) {
  fs::create_directories(dir.path / "data");
  const auto write = [&](const std::string& text) { std::ofstream(storeFile(), std::ios::trunc) << text; };
  // Turns a load into one string, either the names in file order or the error, so each step below
  // can be checked with a single comparison.
  const auto names = [&]() -> std::string {
    auto doc = m->store().load();
    if (!doc) return "error: " + doc.error().message();
    std::string out;
    for (const auto& a : doc->accounts) out += a.displayName + ";";
    return out;
  };
  write(R"({"accounts": [{"id": "a", "displayName": "one"}, {"id": "b", "displayName": "two"}]})");
  EXPECT_EQ(names(), "one;two;");
  // The repeated load with an unchanged file takes the path where nothing needs decoding, and must
  // give the same result.
  EXPECT_EQ(names(), "one;two;");
  // Same length, same moment.
  write(R"({"accounts": [{"id": "a", "displayName": "one"}, {"id": "b", "displayName": "TWO"}]})");
  // Only the letters of "two" changed, so neither the size nor a coarse file time would reveal the
  // edit. The bytes themselves have to be compared.
  EXPECT_EQ(names(), "one;TWO;");
  // The last good result must not stand in for a file that no longer parses, and the failure must
  // not stick once the good text is back.
  write("{broken");
  EXPECT_THAT(names(), ::testing::StartsWith("error: 解析 social-accounts.json 失败"));
  write(R"({"accounts": [{"id": "a", "displayName": "one"}, {"id": "b", "displayName": "TWO"}]})");
  EXPECT_EQ(names(), "one;TWO;");
  // What a caller changes in its copy stays out of the next load.
  auto doc = m->store().load();
  ASSERT_TRUE(doc.ok());
  // The change is made in the caller's document alone. It reaches later loads only through save,
  // as the next two checks show.
  doc->accounts[0].displayName = "changed";
  EXPECT_EQ(names(), "one;TWO;");
  ASSERT_FALSE(m->store().save(*doc));
  EXPECT_EQ(names(), "changed;TWO;");
  fs::remove(storeFile());
  // An empty string means success with no accounts: a removed file reads as a new store, not as
  // the accounts last seen.
  EXPECT_EQ(names(), "");
}

TEST_F(StoreTest, UnreadableFileIsReportedNotTreatedAsEmpty) {
  // The path exists but cannot be read as a file. If that passed for an empty store, a later save
  // could replace accounts that were merely unreadable for a moment. The error is also kept apart
  // from the parse errors.
  fs::create_directories(storeFile());  // a folder where the file should be
  auto doc = m->store().load();
  ASSERT_FALSE(doc.ok());
  EXPECT_THAT(doc.error().message(), ::testing::Not(::testing::StartsWith("解析")));
}

TEST_F(StoreTest, AllocatePortsTakesTheFirstFreePair) {
  struct Case {
    std::vector<std::pair<int, int>> stored;  // socks, agent
    std::set<int> busy;                       // held by other programs
    std::pair<int, int> want;
  };
  // Pairs start at 12080 in steps of 10, with the agent port one above the SOCKS5 port. A pair is
  // passed over when it is stored or when either half is busy. In the last case 12080 is stored,
  // 12090 is busy and 12100 is free but 12101 is not, so 12110 is taken. The second case shows
  // that a gap between stored pairs is used again.
  const Case cases[] = {
      {{}, {}, {12080, 12081}},
      {{{12080, 12081}, {12100, 12101}}, {}, {12090, 12091}},
      {{}, {12081}, {12090, 12091}},
      {{}, {12080}, {12090, 12091}},
      {{{12090, 12091}}, {12080}, {12100, 12101}},
      {{{12080, 12081}}, {12090, 12101}, {12110, 12111}},
  };
  for (const auto& c : cases) {
    std::vector<int> probed;
    // The replaced probe records each port it is asked about, so the test can check which ports
    // were tried as well as the result. It also keeps the outcome independent of what runs on the
    // machine.
    m->runner().ops.portFree = [&](int p) {
      probed.push_back(p);
      return c.busy.count(p) == 0;
    };
    SocialAccountsDoc doc;
    for (auto [s, a] : c.stored) {
      SocialAccount acc;
      acc.socksPort = s;
      acc.agentPort = a;
      doc.accounts.push_back(acc);
    }
    auto got = allocatePorts(doc, m->runner().ops.portFree);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
    // Stored ports are never probed; an agent port only after its SOCKS5 port was free.
    for (auto [s, a] : c.stored) {
      EXPECT_EQ(std::count(probed.begin(), probed.end(), s), 0);
      EXPECT_EQ(std::count(probed.begin(), probed.end(), a), 0);
    }
    if (c.busy.count(12080) != 0) {
      EXPECT_EQ(std::count(probed.begin(), probed.end(), 12081), 0);
    }
  }
}

TEST_F(StoreTest, AllocatePortsFailsWhenAllPairsAreTaken) {
  SocialAccountsDoc doc;
  // Stores the first 100 pairs, with SOCKS5 ports from 12080 to 13070.
  for (int i = 0; i < 100; ++i) {
    SocialAccount acc;
    acc.socksPort = 12080 + 10 * i;
    acc.agentPort = acc.socksPort + 1;
    doc.accounts.push_back(acc);
  }
  int probes = 0;
  m->runner().ops.portFree = [&](int p) {
    ++probes;
    // SOCKS5 candidates are multiples of 10, so their remainder by 20 is 0 or 10 and they are
    // refused. An agent port such as 13081 would pass, but it is not asked about once its partner
    // is busy.
    return p % 20 == 1;  // every remaining SOCKS5 port (…80) is busy
  };
  auto got = allocatePorts(doc, m->runner().ops.portFree);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "没有可分配的本地端口段");
  // One probe for each remaining pair: after the 100 stored pairs another 100 are tried before the
  // search gives up.
  EXPECT_EQ(probes, 100);
}

TEST_F(StoreTest, AccountIdentifierForm) {
  const int64_t now = 1738300000000;  // 2025-01-31 in every time zone from UTC-5 to UTC+10
  // The zone is fixed so that the date part does not depend on the machine's setting.
  platform::setTimeZone("UTC");
  const std::regex form("acc_[0-9]{8}_[0-9a-f]{8}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = m->store().newAccountID(now);
    // "acc_" is 4 characters, the date 8, the underscore 1 and the hexadecimal part 8, which makes
    // 21. The first 13 are the same for every id of one day.
    EXPECT_EQ(id.size(), 21u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_EQ(id.substr(0, 13), "acc_20250131_");
    seen.insert(id);
  }
  // The last part is random, so the test allows a few repeats among the 20 and still fails if the
  // part hardly varies.
  EXPECT_GT(seen.size(), 15u);
  // Each byte gives two lowercase digits with its leading zero kept: 0x0a becomes "0a", not "a".
  const unsigned char rnd[4] = {0x0a, 0x1b, 0x2c, 0x3d};
  EXPECT_EQ(formatAccountID(now, rnd), "acc_20250131_0a1b2c3d");
}

TEST(SocialInputTest, ApplyToTrimsEverythingButLanguages) {
  SocialAccountInput in;
  in.values.platform = " tk ";
  // Trimming covers Unicode spaces such as U+3000 here and U+00A0 in the note, not just the ASCII
  // ones.
  in.values.displayName = "\u3000 名字 \t";
  in.values.loginName = "\nlogin\r";
  in.values.defaultUrl = " https://example.test/ ";
  in.values.cloudOrderNo = " ORD-1 ";
  in.values.serviceName = " 美国 ";
  in.values.timezone = " America/New_York ";
  in.values.languages = std::vector<std::string>{" en-US ", ""};
  in.values.owner = " me ";
  in.values.note = " n\u00a0";
  SocialAccount acc;
  // The fields a request may not change get the values 1 to 5. Their sum is still 15 afterwards,
  // which shows that applyTo left them alone.
  acc.id = "acc_x";
  acc.socksPort = 1;
  acc.agentPort = 2;
  acc.createdAt = 3;
  acc.updatedAt = 4;
  acc.lastOpenedAt = 5;
  in.applyTo(acc);
  EXPECT_EQ(acc.platform, "tk");
  EXPECT_EQ(acc.displayName, "名字");
  EXPECT_EQ(acc.loginName, "login");
  EXPECT_EQ(acc.defaultUrl, "https://example.test/");
  EXPECT_EQ(acc.cloudOrderNo, "ORD-1");
  EXPECT_EQ(acc.serviceName, "美国");
  EXPECT_EQ(acc.timezone, "America/New_York");
  // The list is taken over as it is, including the spaces around " en-US " and the empty entry.
  EXPECT_EQ(acc.languages, in.values.languages);
  EXPECT_EQ(acc.owner, "me");
  EXPECT_EQ(acc.note, "n");
  EXPECT_EQ(acc.id, "acc_x");
  EXPECT_EQ(acc.socksPort + acc.agentPort + acc.createdAt + acc.updatedAt + acc.lastOpenedAt, 15);

  // applyTo replaces and does not merge: fields left empty in the input clear the account's
  // earlier values, and an unset language list unsets the old one.
  SocialAccountInput empty;
  empty.values.displayName = "only";
  empty.applyTo(acc);
  EXPECT_EQ(acc.platform, "");
  EXPECT_EQ(acc.cloudOrderNo, "");
  EXPECT_FALSE(acc.languages.has_value());
}

TEST(SocialInputTest, DecodeRules) {
  // Keys match in any case and text after the object is ignored, as with the accounts file.
  auto in = decodeAccountInput(R"({"DisplayName": "a", "LANGUAGES": ["x"], "id": "ignored", "socksPort": 5} junk)");
  ASSERT_TRUE(in.ok()) << in.error().message();
  EXPECT_EQ(in->values.displayName, "a");
  EXPECT_EQ(in->values.languages, std::vector<std::string>{"x"});
  // Only the editable fields are read from a request.
  EXPECT_EQ(in->values.id, "");
  EXPECT_EQ(in->values.socksPort, 0);
  // A JSON null is accepted, whereas an empty or blank body is refused below along with wrong
  // types and other top-level values.
  EXPECT_TRUE(decodeAccountInput("null").ok());
  for (const char* bad : {"", "   ", "{", R"({"displayName": 5})", R"({"languages": "x"})", "[]", "\"s\""}) {
    EXPECT_FALSE(decodeAccountInput(bad).ok()) << bad;
  }
  auto open = decodeOpenReq(R"({"ERP": "http://e", "token": "t"})");
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->erp, "http://e");
  EXPECT_FALSE(decodeOpenReq(R"({"erp": 1})").ok());
}

TEST(SocialHelpersTest, PlainSegmentsAndFirstNonEmpty) {
  for (const char* ok : {"acc_20250131_0a1b2c3d", "a.b", "..a", "名字"}) EXPECT_TRUE(isPlainSegment(ok)) << ok;
  // Just the exact names "." and ".." are refused for their dots, so "..a" passes above. The
  // backslash and the colon are refused on every system, not just on Windows, where they have a
  // meaning in paths.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/abs", "C:x", "../x"}) {
    EXPECT_FALSE(isPlainSegment(bad)) << bad;
  }
  EXPECT_EQ(firstNonEmpty({"", "b", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"", ""}), "");
  EXPECT_EQ(trimSpace("\u3000\u2003 x y \u00a0\n"), "x y");
  // An invalid UTF-8 byte is not a space: it stays, and the blank after it is still cut.
  EXPECT_EQ(trimSpace("\xff "), "\xff");
}

TEST(SocialHelpersTest, MainTunnelSharedOnlyForTheSameRunningOrder) {
  TempDir dir;
  Agent agent;
  agent.settings.socksAddr = "127.0.0.1:1080";
  EXPECT_EQ(agent.tunnel.socksPortFor("A"), std::nullopt);  // no tunnel process

  struct Case {
    std::string active, socks, order;
    std::optional<int> want;
  };
  // The order must equal the active one exactly, including case, and an empty order never shares.
  // The port is read from the end of the address, also after a bracketed IPv6 host, and must be a
  // number from 1 to 65535, so "0", "x", a missing port and "655350" all give no port.
  const Case cases[] = {
      {"A", "127.0.0.1:1080", "A", 1080},
      {"A", "127.0.0.1:1080", "B", std::nullopt},
      {"A", "127.0.0.1:1080", "a", std::nullopt},
      {"", "127.0.0.1:1080", "", std::nullopt},
      {"static", "[::1]:2080", "static", 2080},
      {"A", "127.0.0.1:0", "A", std::nullopt},
      {"A", "127.0.0.1:x", "A", std::nullopt},
      {"A", "127.0.0.1", "A", std::nullopt},
      {"A", "127.0.0.1:655350", "A", std::nullopt},
  };
  for (const auto& c : cases) {
    // The address has to be set before the tunnel is brought up for this row.
    agent.settings.socksAddr = c.socks;
    const ConnectResult up = testutil::bringTunnelUp(agent, c.active, platform::utf8Path(dir.path / "hysteria.yaml"));
    ASSERT_FALSE(up.err) << up.err.message();
    EXPECT_EQ(agent.tunnel.socksPortFor(c.order), c.want) << c.active << " " << c.socks << " " << c.order;
  }
  agent.tunnel.disconnect();
  EXPECT_EQ(agent.tunnel.socksPortFor("A"), std::nullopt);
}

TEST(SocialHelpersTest, ChildEnvironmentWithholdsAgentSettingsAndBrowserVariables) {
  platform::setEnv("ORV_AGENT_AUTH", "secret");
  platform::setEnv("ORV_AGENT_STATIC_HYCONF", "/x");
  platform::setEnv("TZ", "Asia/Tokyo");
  platform::setEnv("MOZ_REQUESTED_LOCALES", "de");
  // Three near misses that must reach the child: the first lacks the underscore after AGENT, the
  // second is in lower case and the third is longer than TZ. The withheld prefix is therefore
  // matched with its case, and TZ as a whole name.
  platform::setEnv("ORV_AGENTX", "kept");
  platform::setEnv("orv_agent_lower", "kept");
  platform::setEnv("TZX", "kept");
  // The given pairs are added after the filtering, so TZ and ORV_AGENT_LISTEN reach the child with
  // these values although inherited ones are withheld.
  const auto env = childEnv({{"ORV_AGENT_LISTEN", "127.0.0.1:12081"}, {"TZ", "UTC"}});
  using ::testing::Contains;
  using ::testing::Not;
  EXPECT_THAT(env, Not(Contains("ORV_AGENT_AUTH=secret")));
  EXPECT_THAT(env, Not(Contains("ORV_AGENT_STATIC_HYCONF=/x")));
  EXPECT_THAT(env, Not(Contains("TZ=Asia/Tokyo")));
  EXPECT_THAT(env, Not(Contains("MOZ_REQUESTED_LOCALES=de")));
  EXPECT_THAT(env, Contains("ORV_AGENTX=kept"));
  EXPECT_THAT(env, Contains("orv_agent_lower=kept"));
  EXPECT_THAT(env, Contains("TZX=kept"));
  EXPECT_THAT(env, Contains("TZ=UTC"));
  EXPECT_THAT(env, Contains("ORV_AGENT_LISTEN=127.0.0.1:12081"));
  EXPECT_THAT(env, Contains("PATH=" + std::string(std::getenv("PATH"))));
}

TEST(SocialHelpersTest, StatusPageAddress) {
  EXPECT_EQ(statusPageURL("127.0.0.1:1081", "acc_20250131_0a1b2c3d"),
            "http://127.0.0.1:1081/social/status?id=acc_20250131_0a1b2c3d");
  // The id is escaped as a query value: a space becomes +, & becomes %26, / becomes %2F, é becomes
  // its two UTF-8 bytes %C3%A9, and ~ stays.
  EXPECT_EQ(statusPageURL("127.0.0.1:9", "a b&c/é~"), "http://127.0.0.1:9/social/status?id=a+b%26c%2F%C3%A9~");
}

TEST(SocialHelpersTest, PortProbesSeeRealListeners) {
  httplib::Server srv;
  const int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The port is bound but nothing accepts on it yet, and it must already count as taken.
  EXPECT_FALSE(platform::tcpListenable(port));
  // listen_after_bind blocks until the server stops, so it needs a thread of its own.
  std::thread t([&] { srv.listen_after_bind(); });
  // Waits at most 500 times 10 ms, about 5 seconds, so that stop() below meets a server that is
  // already running.
  for (int i = 0; i < 500 && !srv.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(platform::waitForPort("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5)));
  srv.stop();
  t.join();
  // After stop and join the port can be taken again, and waiting for it now runs into its time
  // limit and returns false.
  EXPECT_TRUE(platform::tcpListenable(port));
  EXPECT_FALSE(platform::waitForPort("127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(500)));
  // Port 0 would let the system choose and 70000 is above 65535; neither names a port that can be
  // tested, so both give false.
  EXPECT_FALSE(platform::tcpListenable(0));
  EXPECT_FALSE(platform::tcpListenable(70000));
}

}  // namespace
}  // namespace orv::agent::social
