// The account API over real HTTP: list, create, update, delete, and what
// every route answers for a broken store.
#include <gmock/gmock.h>

#include <set>

#include "social_fixture.hpp"

namespace orv::agent::social::testing {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends requests to the account routes and checks the replies together with the JSON store file
// and account folders behind them. Requests go through `call`, which gives the status, the parsed
// body and the raw text; raw text is compared where key order or exact bytes matter. `create` is
// the short way to an account and returns its id. Through `m` the tests reach the same store the
// server uses, to find its paths, plant file contents or replace its clock and random source,
// which has to happen before the request that depends on it.
class SocialApiTest : public SocialServerTest {};

// A missing store file counts as no accounts: the list is an empty array, not null, and reading it
// must not create the file.
TEST_F(SocialApiTest, ListWithoutStoreIsEmptyArray) {
  Reply r = call("GET", "/social/accounts");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, "{\"accounts\":[],\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(storePath(m->store().file)));
}

TEST_F(SocialApiTest, CreateAndUpdateValidation) {
  struct Case {
    std::string body;
    std::string error;
    // Set where only POST refuses the body; an update may leave the order number out, which clears
    // it.
    bool createOnly;
  };
  const Case cases[] = {
      {"", "请求体不是合法 JSON", false},
      {"  \n ", "请求体不是合法 JSON", false},
      {"{", "请求体不是合法 JSON", false},
      {R"({"displayName": 5, "cloudOrderNo": "o"})", "请求体不是合法 JSON", false},
      {R"({"displayName": "a", "cloudOrderNo": "o", "languages": "zh"})", "请求体不是合法 JSON", false},
      {"null", "显示名称不能为空", false},
      {R"({"displayName": "  ", "cloudOrderNo": ""})", "显示名称不能为空", false},
      {R"({"displayName": "\u3000", "cloudOrderNo": "o"})", "显示名称不能为空", false},
      {R"({"displayName": "a", "cloudOrderNo": " "})", "请先绑定一个云服务出口", true},
      {R"({"displayName": "a"})", "请先绑定一个云服务出口", true},
  };
  // Made while the store is still readable, so that PUT has an existing id to aim at in the first
  // pass.
  const std::string id = create(R"({"displayName": "x", "cloudOrderNo": "o"})");
  // Validation comes before the store is read, so it answers the same for a
  // broken store.
  for (const bool broken : {false, true}) {
    // The file stays broken from here on, so the intact pass has to come first.
    if (broken) writeAll(storePath(m->store().file), "{broken");
    for (const auto& c : cases) {
      Reply r = call("POST", "/social/accounts", c.body);
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.body["error"], c.error) << c.body;
      EXPECT_EQ(r.body["ok"], false);
      if (!c.createOnly) {
        Reply u = call("PUT", "/social/accounts/" + id, c.body);
        EXPECT_EQ(u.status, 400) << c.body;
        EXPECT_EQ(u.body["error"], c.error) << c.body;
      }
    }
  }
}

TEST_F(SocialApiTest, CreateListUpdateDelete) {
  int64_t clock = 1738300000000;
  // Captured by reference: advancing `clock` later in the test moves the server's time too.
  m->store().ops.nowMillis = [&clock] { return clock; };
  // Keys match whatever their letter case, and unknown ones are ignored. The id, ports and
  // creation time belong to the server, so the values sent for them must not come back. Name and
  // order number are trimmed, while entries of `languages` are kept as sent.
  Reply r = call("POST", "/social/accounts",
                 R"({"DisplayName": "  小号 ", "CLOUDORDERNO": " ORD-1 ", "id": "mine", "socksPort": 1,
                     "createdAt": 5, "languages": [" en "], "platform": "tk", "unknown": 1})");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json::Value acc = r.body["account"];
  const std::string id = acc["id"];
  EXPECT_THAT(id, StartsWith("acc_"));
  // 4 for "acc_", 8 for the date, 1 for the underscore and 8 hex digits, as in
  // acc_20250131_0a1b2c3d.
  EXPECT_EQ(id.size(), 21u);
  EXPECT_EQ(acc["displayName"], "小号");
  EXPECT_EQ(acc["cloudOrderNo"], "ORD-1");
  EXPECT_EQ(acc["languages"], json::Value::array({" en "}));
  EXPECT_EQ(acc["socksPort"], 12080);
  EXPECT_EQ(acc["agentPort"], 12081);
  EXPECT_EQ(acc["createdAt"], clock);
  EXPECT_EQ(acc["updatedAt"], clock);
  EXPECT_EQ(acc["lastOpenedAt"], 0);
  // Keys of the reply's account in stored order.
  EXPECT_THAT(r.raw, StartsWith("{\"account\":{\"id\":"));
  EXPECT_THAT(r.raw, HasSubstr("\"owner\":\"\",\"note\":\"\",\"lastOpenedAt\":0,\"createdAt\""));

  const std::string second = create(R"({"displayName": "b", "cloudOrderNo": "ORD-2"})");
  Reply list = call("GET", "/social/accounts");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["accounts"].size(), 2u);
  EXPECT_EQ(list.body["accounts"][0]["id"], id);
  EXPECT_EQ(list.body["accounts"][1]["id"], second);
  // The second pair starts ten above the first, 12080 and then 12090.
  EXPECT_EQ(list.body["accounts"][1]["socksPort"], 12090);
  EXPECT_EQ(list.body["accounts"][0]["running"], false);
  // `running` is added to each listed account after its stored fields.
  EXPECT_THAT(list.raw, HasSubstr("\"updatedAt\":1738300000000,\"running\":false}"));

  clock += 1000;
  // An update replaces the editable fields as a whole, so those left out are reset, while ports
  // and creation time survive.
  Reply u = call("PUT", "/social/accounts/" + id, R"({"displayName": "新名字", "note": " n "})");
  ASSERT_EQ(u.status, 200) << u.raw;
  EXPECT_EQ(u.body["account"]["displayName"], "新名字");
  EXPECT_EQ(u.body["account"]["cloudOrderNo"], "");  // an update without it clears it
  EXPECT_EQ(u.body["account"]["languages"], nullptr);
  EXPECT_EQ(u.body["account"]["note"], "n");
  EXPECT_EQ(u.body["account"]["updatedAt"], clock);
  EXPECT_EQ(u.body["account"]["createdAt"], clock - 1000);
  EXPECT_EQ(u.body["account"]["socksPort"], 12080);
  EXPECT_EQ(call("PUT", "/social/accounts/acc_none", R"({"displayName": "x"})").status, 404);
  EXPECT_EQ(call("PUT", "/social/accounts/acc_none", R"({"displayName": "x"})").body["error"], "账号不存在");

  // A delete of an unknown id touches nothing, even with purge=1.
  fs::create_directories(storePath(m->store().accountDir("acc_none")));
  Reply d = call("DELETE", "/social/accounts/acc_none?purge=1");
  EXPECT_EQ(d.status, 404);
  EXPECT_EQ(d.body["error"], "账号不存在");
  EXPECT_TRUE(fs::exists(storePath(m->store().accountDir("acc_none"))));

  fs::create_directories(storePath(m->store().profileDir(id)));
  // Only the exact value 1 purges: with `true` the account is removed but its folder stays.
  Reply keep = call("DELETE", "/social/accounts/" + id + "?purge=true");
  EXPECT_EQ(keep.status, 200);
  EXPECT_EQ(keep.raw, "{\"ok\":true}\n");
  EXPECT_TRUE(fs::exists(storePath(m->store().profileDir(id))));

  fs::create_directories(storePath(m->store().profileDir(second)));
  writeAll(storePath(m->store().hyConfPath(second)), "x");
  EXPECT_EQ(call("DELETE", "/social/accounts/" + second + "?purge=1").status, 200);
  EXPECT_FALSE(fs::exists(storePath(m->store().accountDir(second))));
  EXPECT_TRUE(fs::exists(storePath(m->store().root)));
  EXPECT_EQ(call("GET", "/social/accounts").raw, "{\"accounts\":[],\"ok\":true}\n");
  // A freed pair is offered again.
  EXPECT_EQ(call("POST", "/social/accounts", R"({"displayName": "c", "cloudOrderNo": "o"})").body["account"]["socksPort"],
            12080);
}

TEST_F(SocialApiTest, BrokenStoreAnswersEveryRouteWithItsMessageAndStaysUntouched) {
  // Valid JSON with a wrongly typed field, so the error has to come from reading the account and
  // name `agentPort`.
  const std::string content = R"({"version": 1, "accounts": [{"id": "acc_1", "agentPort": "x"}]})";
  writeAll(storePath(m->store().file), content);
  const std::string want = "解析 social-accounts.json 失败: ";
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/social/accounts"},
      {"POST", "/social/accounts"},
      {"PUT", "/social/accounts/acc_1"},
      {"DELETE", "/social/accounts/acc_1?purge=1"},
      {"POST", "/social/accounts/acc_1/open"},
      {"GET", "/social/accounts/acc_1/egress"},
  };
  for (const auto& [method, path] : routes) {
    // Each body has to pass its route's validation, which would otherwise answer 400 before the
    // store is read.
    const std::string body = path.find("/open") != std::string::npos
                                 ? R"({"erp": "http://127.0.0.1:9", "token": "t"})"
                                 : R"({"displayName": "a", "cloudOrderNo": "o"})";
    Reply r = call(method, path, body);
    EXPECT_EQ(r.status, 500) << method << " " << path;
    EXPECT_THAT(r.body["error"].get<std::string>(), StartsWith(want)) << method << " " << path;
    EXPECT_THAT(r.body["error"].get<std::string>(), HasSubstr("agentPort")) << method << " " << path;
  }
  // No route, not even the purging delete, may rewrite a file it could not read.
  EXPECT_EQ(readAll(storePath(m->store().file)), content);
  // The status page is served all the same, since it does not depend on a readable store.
  Reply page = call("GET", "/social/status?id=acc_1");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.raw, HasSubstr("<title>代理状态 · 社媒账号</title>"));
}

TEST_F(SocialApiTest, IdentifierClashIsDrawnAgain) {
  // Four bytes make one suffix. The first create takes 00000000; the second draws the same,
  // clashes, and draws again to get 00000007.
  std::vector<unsigned char> draws = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  size_t next = 0;
  m->store().ops.randomFill = [&](void* buf, size_t n) {
    auto* out = static_cast<unsigned char*>(buf);
    for (size_t i = 0; i < n; ++i) out[i] = next < draws.size() ? draws[next++] : 0;
    return Error();
  };
  const std::string a = create(R"({"displayName": "a", "cloudOrderNo": "o"})");
  const std::string b = create(R"({"displayName": "b", "cloudOrderNo": "o"})");
  EXPECT_THAT(a, ::testing::EndsWith("_00000000"));
  EXPECT_THAT(b, ::testing::EndsWith("_00000007"));

  // A random source that fails every time yields the same identifier: the
  // create is refused rather than storing a duplicate.
  m->store().ops.randomFill = [](void*, size_t) { return Error::make("no entropy"); };
  // The redraws must be bounded, or this request would never return.
  Reply r = call("POST", "/social/accounts", R"({"displayName": "c", "cloudOrderNo": "o"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "无法生成唯一的账号标识");
  EXPECT_EQ(call("GET", "/social/accounts").body["accounts"].size(), 2u);
}

TEST_F(SocialApiTest, PurgeNeverLeavesTheAccountsRoot) {
  writeAll(dataDir / "keep.txt", "precious");
  writeAll(dataDir / "social" / "other" / "f", "x");
  // Joined to the accounts folder, ".." names the data folder holding keep.txt, and "." the
  // accounts folder itself with other/f inside. A purge that followed either would delete files of
  // other accounts.
  writeAll(storePath(m->store().file), R"({"version": 1, "accounts": [{"id": ".."}, {"id": "."}, {"id": "ok"}]})");
  for (const std::string id : {"..", "."}) {
    Reply r = call("DELETE", "/social/accounts/" + id + "?purge=1");
    EXPECT_EQ(r.status, 200) << id << r.raw;
  }
  EXPECT_EQ(readAll(dataDir / "keep.txt"), "precious");
  EXPECT_TRUE(fs::exists(dataDir / "social" / "other" / "f"));
  // Both odd entries are gone from the store although nothing was purged for them; only "ok"
  // remains.
  ASSERT_EQ(call("GET", "/social/accounts").body["accounts"].size(), 1u);
}

// Each create reads the store, picks a free pair and writes the file back. Unless these steps are
// serialized, two requests could pick the same ports or one could overwrite the other's account.
TEST_F(SocialApiTest, ConcurrentCreatesLoseNothing) {
  constexpr int kN = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([this, i] {
      create(R"({"displayName": "n)" + std::to_string(i) + R"(", "cloudOrderNo": "o"})");
    });
  }
  for (auto& t : threads) t.join();
  Reply list = call("GET", "/social/accounts");
  ASSERT_EQ(list.body["accounts"].size(), static_cast<size_t>(kN));
  std::set<std::string> ids;
  // Both ports of every account share one set, so a clash between one account's `agentPort` and
  // another's `socksPort` shows as well: 6 accounts must give 12 values.
  std::set<int> ports;
  for (const auto& a : list.body["accounts"]) {
    ids.insert(a["id"].get<std::string>());
    ports.insert(a["socksPort"].get<int>());
    ports.insert(a["agentPort"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kN));
  EXPECT_EQ(ports.size(), static_cast<size_t>(2 * kN));
}

}  // namespace
}  // namespace orv::agent::social::testing
