// Accounts in bulk over real HTTP: export as JSON and CSV, import back into
// an empty store, dry runs, and imports refused whole for one bad row.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include <set>

#include "agent/api.hpp"
#include "agent/social/accounts_page.hpp"
#include "raw_http.hpp"
#include "agent/social/archive.hpp"
#include "agent/social/transfer.hpp"
#include "agent/start_page.hpp"
#include "social_fixture.hpp"

namespace orv::agent::social::testing {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fields an export carries and an import sets.
const char* const kEditable[] = {"platform", "displayName", "loginName", "defaultUrl", "cloudOrderNo",
                                 "serviceName", "timezone", "languages", "owner", "note"};

class SocialTransferTest : public SocialServerTest {
 protected:
  Reply send(const std::string& path, const std::string& body, const std::string& contentType) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(90, 0);
    httplib::Result r = cli.Post(path.c_str(), body, contentType.c_str());
    Reply out;
    if (!r) {
      ADD_FAILURE() << path << ": " << httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    out.raw = r->body;
    if (auto v = json::parseFirst(r->body)) out.body = *v;
    return out;
  }

  std::string get(const std::string& path, std::string* contentType = nullptr) {
    httplib::Client cli("127.0.0.1", port);
    httplib::Result r = cli.Get(path.c_str());
    if (!r) {
      ADD_FAILURE() << path << ": " << httplib::to_string(r.error());
      return {};
    }
    EXPECT_EQ(r->status, 200) << r->body;
    if (contentType != nullptr) *contentType = r->get_header_value("Content-Type");
    return r->body;
  }

  // Fifty accounts with what a CSV writer and reader must get right:
  // Chinese names, commas, quotes, line breaks, language lists.
  void createFifty() {
    for (int i = 0; i < 50; ++i) {
      json::Value in = {
          {"platform", i % 2 == 0 ? "抖音" : "tiktok"},
          {"displayName", fmt::format("张伟 {}号, \"主号\"", i)},
          {"loginName", fmt::format("user{}@例子.cn", i)},
          {"defaultUrl", "https://www.example.com/?a=1,b=2"},
          {"cloudOrderNo", fmt::format("ORD-{}", i % 7)},
          {"serviceName", "东京 ; 出口"},
          {"timezone", "Asia/Tokyo"},
          {"owner", "李娜"},
          {"note", fmt::format("第一行 \"引号\", 逗号\n第二行\r\n第三行 {}", i)},
      };
      if (i % 3 == 0) in["languages"] = json::Value::array({"zh-CN", "en-US"});
      if (i % 3 == 1) in["languages"] = json::Value::array({"ja"});
      create(json::dump(in));
    }
  }

  json::Value list() {
    Reply r = call("GET", "/social/accounts");
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["accounts"];
  }

  std::string storeBytes() {
    const auto f = storePath(m->store().file);
    return fs::exists(f) ? readAll(f) : std::string("<none>");
  }
};

TEST_F(SocialTransferTest, FiftyAccountsRoundTripAsJsonAndCsvIntoAnEmptyStore) {
  createFifty();
  const json::Value before = list();
  ASSERT_EQ(before.size(), 50u);

  struct Form {
    const char* name;
    const char* query;
    const char* contentType;
  };
  for (const Form form : {Form{"json", "", "application/json"}, Form{"csv", "?format=csv", "text/csv"},
                          // Told by the content alone.
                          Form{"json", "", "application/octet-stream"}, Form{"csv", "?format=csv", "text/plain"}}) {
    SCOPED_TRACE(std::string(form.name) + " sent as " + form.contentType);
    // The export is made from the full store, then the store is emptied: an
    // agent on another machine.
    writeAll(storePath(m->store().file), "");
    fs::remove(storePath(m->store().file));
    for (const auto& a : before) {
      json::Value in = a;
      create(json::dump(in));
    }
    std::string type;
    const std::string exported = get(std::string("/social/accounts/export") + form.query, &type);
    EXPECT_THAT(type, StartsWith(std::string(form.name) == "csv" ? "text/csv" : "application/json"));
    EXPECT_THAT(exported, HasSubstr("张伟 7号"));  // UTF-8 as it is, not escaped
    EXPECT_THAT(exported, ::testing::Not(HasSubstr("socksPort")));
    EXPECT_THAT(exported, ::testing::Not(HasSubstr("12080")));
    if (std::string(form.name) == "json") {
      auto doc = json::parseFirst(exported);
      ASSERT_TRUE(doc.ok());
      EXPECT_EQ((*doc)["version"], 1);
      EXPECT_TRUE((*doc)["exportedAt"].is_number_integer());
      EXPECT_EQ((*doc)["accounts"].size(), 50u);
    } else {
      EXPECT_THAT(exported, StartsWith("\xEF\xBB\xBFid,platform,displayName,loginName,defaultUrl,cloudOrderNo,"
                                       "serviceName,timezone,languages,owner,note,lastOpenedAt,createdAt,updatedAt\r\n"));
      EXPECT_THAT(exported, HasSubstr(",zh-CN;en-US,"));
    }
    const json::Value exportedFrom = list();

    fs::remove(storePath(m->store().file));
    // A dry run says what would be made and writes nothing.
    Reply dry = send("/social/accounts/import?dryRun=1", exported, form.contentType);
    ASSERT_EQ(dry.status, 200) << dry.raw;
    EXPECT_EQ(dry.body["dryRun"], true);
    EXPECT_EQ(dry.body["created"], 50);
    EXPECT_EQ(dry.body["updated"], 0);
    EXPECT_FALSE(fs::exists(storePath(m->store().file)));

    Reply imported = send("/social/accounts/import", exported, form.contentType);
    ASSERT_EQ(imported.status, 200) << imported.raw;
    EXPECT_EQ(imported.body["created"], 50);
    EXPECT_EQ(imported.body["dryRun"], false);
    const json::Value after = list();
    ASSERT_EQ(after.size(), 50u);
    std::set<int> ports;
    for (size_t i = 0; i < 50; ++i) {
      for (const char* key : kEditable) EXPECT_EQ(after[i][key], before[i][key]) << i << " " << key;
      // New accounts on this machine: their own ids and ports.
      EXPECT_NE(after[i]["id"], exportedFrom[i]["id"]);
      EXPECT_EQ(imported.body["accounts"][i]["id"], after[i]["id"]);
      EXPECT_EQ(imported.body["accounts"][i]["action"], "created");
      ports.insert(after[i]["socksPort"].get<int>());
      ports.insert(after[i]["agentPort"].get<int>());
    }
    EXPECT_EQ(ports.size(), 100u);
    EXPECT_EQ(*ports.begin(), 12080);

    // The same file once more, as exported here: every account is updated,
    // its ports and creation kept.
    const std::string again = get(std::string("/social/accounts/export") + form.query);
    const std::string stored = storeBytes();
    Reply dryUpdate = send("/social/accounts/import?dryRun=1", again, form.contentType);
    ASSERT_EQ(dryUpdate.status, 200) << dryUpdate.raw;
    EXPECT_EQ(dryUpdate.body["updated"], 50);
    EXPECT_EQ(storeBytes(), stored);
    Reply update = send("/social/accounts/import", again, form.contentType);
    ASSERT_EQ(update.status, 200) << update.raw;
    EXPECT_EQ(update.body["updated"], 50);
    EXPECT_EQ(update.body["created"], 0);
    const json::Value updated = list();
    ASSERT_EQ(updated.size(), 50u);
    for (size_t i = 0; i < 50; ++i) {
      for (const char* key : {"id", "socksPort", "agentPort", "createdAt", "lastOpenedAt", "displayName", "note"}) {
        EXPECT_EQ(updated[i][key], after[i][key]) << i << " " << key;
      }
    }
  }
}

TEST_F(SocialTransferTest, OneBadRowAmongFiftyWritesNothingAndIsNamed) {
  createFifty();
  const std::string json = get("/social/accounts/export");
  const std::string csv = get("/social/accounts/export?format=csv");
  auto doc = json::parseFirst(json);
  ASSERT_TRUE(doc.ok());

  struct Case {
    std::string name;
    std::string body;
    std::string contentType;
    size_t row;
    std::string error;
  };
  std::vector<Case> cases;
  {
    json::Value d = *doc;
    d["accounts"][36]["displayName"] = "  ";
    cases.push_back({"json blank name", json::dump(d), "application/json", 37, "显示名称不能为空"});
  }
  {
    json::Value d = *doc;
    d["accounts"][0]["cloudOrderNo"] = "";
    cases.push_back({"json no order", json::dump(d), "application/json", 1, "请先绑定一个云服务出口"});
  }
  {
    json::Value d = *doc;
    d["accounts"][49]["languages"] = "zh-CN";
    cases.push_back({"json wrong type", json::dump(d), "application/json", 50, "请求体不是合法 JSON"});
  }
  {
    // Row 37's display name emptied in the CSV text itself.
    const std::string name = "\"张伟 36号, \"\"主号\"\"\"";
    std::string bad = csv;
    const size_t at = bad.find(name);
    ASSERT_NE(at, std::string::npos);
    bad.replace(at, name.size(), "");
    cases.push_back({"csv blank name", bad, "text/csv", 37, "显示名称不能为空"});
    std::string shortRow = csv;
    // Right after the header (the notes hold line breaks of their own).
    shortRow.insert(shortRow.find("\r\n") + 2, "only,two\r\n");
    cases.push_back({"csv short row", shortRow, "text/csv", 1, "有 2 列,表头有 14 列"});
  }

  // Nothing stored is changed by any of them: the first 50 accounts as they
  // are, the file byte for byte.
  fs::create_directories(storePath(m->store().root));
  const std::string stored = storeBytes();
  for (const auto& c : cases) {
    for (const char* query : {"", "?dryRun=1"}) {
      SCOPED_TRACE(c.name + query);
      Reply r = send(std::string("/social/accounts/import") + query, c.body, c.contentType);
      EXPECT_EQ(r.status, 400) << r.raw;
      EXPECT_EQ(r.body["ok"], false);
      ASSERT_EQ(r.body["rows"].size(), 1u) << r.raw;
      EXPECT_EQ(r.body["rows"][0]["row"], c.row);
      EXPECT_EQ(r.body["rows"][0]["error"], c.error);
      EXPECT_THAT(r.body["error"].get<std::string>(), HasSubstr(c.error));
      EXPECT_EQ(storeBytes(), stored);
    }
  }

  // Documents that cannot be read at all.
  const std::pair<std::string, std::string> unreadable[] = {
      {"{\"accounts\": [", "导入内容不是合法 JSON"},
      {"{\"version\": 1}", "导入内容里没有 accounts 列表"},
      {"id,displayName\r\n\"abc,x\r\n", "CSV 的引号没有闭合"},
      {"id,displayName\r\n\"a\"b,x\r\n", "CSV 第 2 条记录的引号后有多余的字符"},
      {"id,displayName\r\n", "导入内容里没有账号"},
      {"", "CSV 没有表头"},
  };
  for (const auto& [body, error] : unreadable) {
    Reply r = send("/social/accounts/import", body, "");
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["error"], error) << body;
  }
  EXPECT_EQ(storeBytes(), stored);
}

TEST_F(SocialTransferTest, ImportTakesAtMostTenThousandAccounts) {
  std::string csv = "displayName,cloudOrderNo\n";
  for (size_t i = 0; i <= kMaxImportAccounts; ++i) csv += "a,o\n";
  Reply r = send("/social/accounts/import?dryRun=1", csv, "text/csv");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "一次最多导入 10000 个账号");
  EXPECT_FALSE(fs::exists(storePath(m->store().file)));
}

// The imports take bodies past the 1 MiB of every other route, up to their
// own bounds, in the agent's own server behind its guard.
TEST_F(SocialTransferTest, ImportsTakeLargerBodiesThanTheOtherRoutes) {
  Agent own;
  own.settings = agent.settings;
  own.settings.listenAddr = "127.0.0.1:0";
  std::unique_ptr<http::Server> server = newAgentServer();
  auto bound = bindAgentServer(own, *server);
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  m->registerRoutes(*server);
  std::thread serving([&] { server->run(); });
  // Stopped on every way out, failed assertions included.
  struct Stopper {
    http::Server& server;
    std::thread& thread;
    ~Stopper() {
      server.stop();
      thread.join();
    }
  } stopper{*server, serving};

  json::Value doc = {{"accounts", json::Value::array()}};
  // As many new accounts as a machine has port pairs for.
  const std::string note(11000, 'n');
  for (int i = 0; i < kPortPairs; ++i) doc["accounts"].push_back({{"displayName", "a"}, {"cloudOrderNo", "o"}, {"note", note}});
  const std::string twoMiB = json::dump(doc);
  ASSERT_GT(twoMiB.size(), 2u << 20);
  httplib::Client cli("127.0.0.1", *bound);
  cli.set_read_timeout(90, 0);
  auto big = cli.Post("/social/accounts/import?dryRun=1", twoMiB, "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200) << big->body.substr(0, 200);
  EXPECT_THAT(big->body, HasSubstr("\"created\":200"));
  // Past a route's bound the request is refused by its declared length,
  // before its body is read.
  for (const auto& [path, length] : {std::pair<std::string, size_t>{"/social/accounts/import", kMaxImportBody + 1},
                                     {"/social/accounts", (1u << 20) + 1},
                                     {"/social/accounts/import-archive", kMaxArchiveBody + 1}}) {
    orv::testing::RawConn conn(*bound);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: text/csv\r\n"
                                      "Content-Length: {}\r\n\r\n",
                                      path, *bound, length)));
    auto reply = conn.readReply();
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 413) << path;
  }
  auto under = cli.Post("/social/accounts", std::string(1u << 20, ' '), "application/json");
  ASSERT_TRUE(under);
  EXPECT_EQ(under->status, 400);  // read, and refused as no JSON
  EXPECT_FALSE(fs::exists(storePath(m->store().file)));
}

TEST_F(SocialTransferTest, AccountsPageIsLinkedFromTheStartPageAndCarriesTheToken) {
  std::string type;
  const std::string page = get(kAccountsPagePath, &type);
  EXPECT_THAT(type, StartsWith("text/html"));
  EXPECT_THAT(page, HasSubstr("/social/accounts/export"));
  EXPECT_THAT(page, HasSubstr("/social/accounts/import"));
  EXPECT_THAT(page, HasSubstr("var TOKEN = " + json::dump(json::Value(agent.pageToken))));
  const std::string start = startPageHTML(TunnelState::down, ExitView{}, agent.pageToken);
  EXPECT_THAT(start, HasSubstr(std::string("href=\"") + kAccountsPagePath + "\""));
}

}  // namespace
}  // namespace orv::agent::social::testing
