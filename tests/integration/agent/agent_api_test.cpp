// The agent program as a process: modes, the guard, native messaging,
// start-up defaults and shutdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent_harness.hpp"
#include "common/json.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/resources.hpp"
#include "raw_http.hpp"

namespace orv::testing {
namespace {

// Starts the agent as a real process and checks it from outside: HTTP replies, log text, exit
// codes and the files it leaves. The HTTP tests wait for readiness first, because the agent
// listens on port 0 and its real address has to be asked for through port() or hostport(). Many
// tests walk a table of cases and print the case in failure messages. The guard tests share
// runGuardTable, hand-written requests go through rawExchange or a RawConn, and native messaging
// goes through runNativeHost and frame. Several tests end with a plain /status request to show
// that the agent survived what came before.
struct GuardCase {
  std::string name;
  std::string method;
  httplib::Headers headers;
  int status;
  std::string body;             // expected exactly when non-empty
  std::string allowOrigin;      // expected Access-Control-Allow-Origin
  bool corsHeaders;             // Allow-Headers/Allow-Methods present
};

// Sends the cases to /status one after another on the same agent, so a case must not change state
// that a later one compares. It uses EXPECT throughout, so one failing row does not hide the rest.
void runGuardTable(AgentProcess& agent, const std::vector<GuardCase>& cases) {
  for (const auto& c : cases) {
    const HttpReply r = agent.request(c.method, "/status", "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allowOrigin) << c.name;
    // Vary must name Origin exactly when an origin is echoed back: such a reply differs per
    // origin, and a cache must not hand it to another one.
    EXPECT_EQ(r.header("Vary"), c.allowOrigin.empty() ? "" : "Origin") << c.name;
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), c.corsHeaders ? "Content-Type, X-Orv-Auth, X-Orv-Page" : "") << c.name;
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), c.corsHeaders ? "GET, POST, PUT, DELETE, OPTIONS" : "")
        << c.name;
    // A 204 reply has no body, so no content type is asked of it.
    if (c.status != 204) {
      EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
    }
  }
}

TEST(AgentGuardTest, WithoutToken) {
  TempDir dir;
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  const std::string ext = "moz-extension://1b2c";
  const std::string forbidden = "{\"error\":\"forbidden origin\",\"ok\":false}\n";
  const std::string status = "{\"active\":\"\",\"exit\":{\"changed\":null,\"enabled\":true,\"error\":\"\","
      "\"hold\":\"\",\"order\":\"\",\"recorded\":null,\"seen\":null,\"setAside\":\"\",\"verdict\":\"\"},\"gaveUp\":false,\"lastExit\":null,\"ok\":true,\"restarting\":false,\"restarts\":0,"
      "\"running\":false,\"socks\":\"127.0.0.1:1080\"}\n";
  runGuardTable(agent, {
      {"no origin", "GET", {}, 200, status, "", true},
      {"extension origin", "GET", {{"Origin", ext}}, 200, status, ext, true},
      {"extension preflight", "OPTIONS", {{"Origin", ext}}, 204, "", ext, true},
      {"null origin", "GET", {{"Origin", "null"}}, 403, forbidden, "", false},
      {"web page", "GET", {{"Origin", "https://example.com"}}, 403, forbidden, "", false},
      {"web page preflight", "OPTIONS", {{"Origin", "http://127.0.0.1:1081"}}, 403, forbidden, "", false},
      {"other browser extension", "GET", {{"Origin", "chrome-extension://x"}}, 403, forbidden, "", false},
      {"prefix in upper case", "GET", {{"Origin", "MOZ-EXTENSION://x"}}, 403, forbidden, "", false},
      {"rebinding host", "GET", {{"Host", "attacker.example:" + std::to_string(agent.port())}}, 403,
       "{\"error\":\"forbidden host\",\"ok\":false}\n", "", false},
      {"other port", "GET", {{"Host", "127.0.0.1:1"}}, 403, "", "", false},
      {"localhost host", "GET", {{"Host", "localhost:" + std::to_string(agent.port())}}, 200, status, "", true},
  });
  const HttpReply preflight = agent.request("OPTIONS", "/connect", "", {{"Origin", ext}});
  EXPECT_EQ(preflight.body, "");
  // Unknown paths get the router's own 404; the exact path only.
  EXPECT_EQ(agent.request("GET", "/connect/").status, 404);
}

TEST(AgentApiTest, AccountRoutesOnlyInAMainInstance) {
  struct Case {
    std::string child;
    int status;
  };
  // Only the exact value "1" makes a child instance; "1 " with a blank and "true" still give a
  // main one. The environment is fixed when a process starts, so each value needs an agent of its
  // own.
  for (const auto& c : std::vector<Case>{{"", 200}, {"1 ", 200}, {"true", 200}, {"1", 404}}) {
    TempDir dir;
    AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}, {"ORV_AGENT_DATA", dir.str()},
                                    {"ORV_AGENT_CHILD", c.child}});
    ASSERT_TRUE(agent.waitReady()) << agent.log();
    EXPECT_EQ(agent.request("GET", "/social/accounts").status, c.status) << "child=" << c.child;
  }
}

TEST(AgentGuardTest, WithToken) {
  TempDir dir;
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}, {"ORV_AGENT_AUTH", "s3cret"}});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  const std::string ext = "moz-extension://1b2c";
  const std::string unauthorized = "{\"error\":\"unauthorized (missing/invalid agent token)\",\"ok\":false}\n";
  // The origin is judged before the token: a null origin with the right token is still refused,
  // without CORS headers. A wrong token, in contrast, keeps those headers, so the extension can
  // read the error. Preflights pass without a token because browsers do not put custom headers
  // into them. The near misses s3cret2, s3cre and s3creT show that length and case both count.
  runGuardTable(agent, {
      {"no token", "GET", {}, 403, unauthorized, "", true},
      {"token", "GET", {{"X-Orv-Auth", "s3cret"}}, 200, "", "", true},
      {"header name in lower case", "GET", {{"x-orv-auth", "s3cret"}}, 200, "", "", true},
      // (HTTP drops blanks around a header value, so a trailing blank cannot
      // arrive; a longer and a shorter token can.)
      {"longer token", "GET", {{"X-Orv-Auth", "s3cret2"}}, 403, unauthorized, "", true},
      {"shorter token", "GET", {{"X-Orv-Auth", "s3cre"}}, 403, unauthorized, "", true},
      {"wrong token from extension", "GET", {{"Origin", ext}, {"X-Orv-Auth", "s3creT"}}, 403, unauthorized, ext, true},
      {"preflight needs no token", "OPTIONS", {{"Origin", ext}}, 204, "", ext, true},
      {"refused origin before token", "GET", {{"Origin", "null"}, {"X-Orv-Auth", "s3cret"}}, 403, "", "", false},
  });
}

// Sends `request` on a new connection and returns the reply (status 0 when
// none came).
RawReply rawExchange(int port, const std::string& request) {
  RawConn conn(port);
  if (!conn.connected() || !conn.send(request)) return {};
  // A missing reply becomes a default one, so callers can compare the status straight away and
  // fail there instead of reading an empty optional.
  return conn.readReply().value_or(RawReply{});
}

TEST(AgentApiTest, MethodsAndBadBodies) {
  TempDir dir;
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}, {"ORV_AGENT_HYCONF", dir.str("hy.yaml")}});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  const std::string notAllowed = "{\"error\":\"method not allowed\",\"ok\":false}\n";
  const std::string missing = "{\"error\":\"missing erp/token\",\"ok\":false}\n";
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // Bodies that do not parse, or parse to something other than an object, get the same answer as
  // an empty token. A numeric order_no spoils the whole request although erp and token are
  // present. The repeated /disconnect shows that it succeeds with nothing to stop, and PATCH shows
  // that /status does not look at the method. No row connects successfully, which the 503 from
  // /egress relies on.
  const std::vector<Case> cases = {
      {"GET", "/connect", "", 405, notAllowed},
      {"PUT", "/connect", "{}", 405, notAllowed},
      {"DELETE", "/disconnect", "", 405, notAllowed},
      {"POST", "/connect", "", 400, missing},
      {"POST", "/connect", "not json", 400, missing},
      {"POST", "/connect", "null", 400, missing},
      {"POST", "/connect", "[]", 400, missing},
      {"POST", "/connect", R"({"erp":"http://127.0.0.1:1","token":""})", 400, missing},
      {"POST", "/connect", R"({"erp":"http://127.0.0.1:1","token":"t","order_no":5})", 400, missing},
      {"POST", "/disconnect", "", 200, "{\"ok\":true}\n"},
      {"POST", "/disconnect", "", 200, "{\"ok\":true}\n"},
      {"PATCH", "/status", "", 200, ""},
      {"POST", "/egress", "", 503, "{\"error\":\"hysteria not running\",\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    const HttpReply r = agent.request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    // An empty reply means that the body is not compared, as in the PATCH row.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body;
    }
  }
  // The decoding error is logged, the ERP token never.
  EXPECT_TRUE(agent.waitForLog("connect request invalid: err=EOF erp=\"\" token_present=false order_no=\"\""));
  // A nil error marks a body that decoded well but lacked a needed field, as with the empty token.
  EXPECT_TRUE(agent.waitForLog("connect request invalid: err=<nil>"));
  // The match stops at the colon because the client's port differs from run to run.
  EXPECT_TRUE(agent.waitForLog("disconnect request from 127.0.0.1:"));

  // A huge body is refused by its declared length before it is read, and
  // the agent keeps serving.
  const RawReply reply = rawExchange(agent.port(),
                                     "POST /connect HTTP/1.1\r\nHost: " + agent.hostport() +
                                         "\r\nContent-Type: application/json\r\nContent-Length: 3145728\r\n\r\n{");
  // Only one byte of the declared 3,145,728 was sent. An agent that waited for the rest would send
  // nothing, and the status here would be 0.
  EXPECT_EQ(reply.status, 413) << reply.head;
  EXPECT_EQ(reply.body, "{\"error\":\"request body too large\",\"ok\":false}\n");
  EXPECT_EQ(agent.request("GET", "/status").status, 200);
}

// The message is pasted in without escaping, so it must not contain quotes or backslashes. The key
// order and the final newline match the agent's output, since callers compare whole bodies.
std::string jsonError(const std::string& message) { return "{\"error\":\"" + message + "\",\"ok\":false}\n"; }

TEST(AgentHttpTest, HostileRequestsGetJsonRefusals) {
  TempDir dir;
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}, {"ORV_AGENT_AUTH", "s3cret"},
                                  {"ORV_AGENT_HYCONF", dir.str("hy.yaml")}});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  const std::string host = "Host: " + agent.hostport() + "\r\n";
  const std::string auth = "X-Orv-Auth: s3cret\r\n";
  std::string manyFields;
  // Adds short fields until their sum reaches 81,920 bytes. No single field is large, so this row
  // tests the total, while the 70,000-byte field below tests one long line.
  for (int i = 0; manyFields.size() < 80 * 1024; ++i) manyFields += "X-Pad-" + std::to_string(i) + ": padding\r\n";
  // Built with a length because a NUL inside a plain literal would end the C string, and the bytes
  // after it would be lost in the concatenation.
  const std::string nul(1, '\0');
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  // The rows also fix the order of checks. Malformed input gets 400 before the guard: the garbage
  // line has neither host nor token, and a NUL after the token is not reported as unauthorized.
  // Then come origin, token and, last, the method. The length 18446744073709551616 is one more
  // than 64 bits can hold, so a parser that wrapped round would take it for 0 and accept it. The
  // literal after \x01 is split because the b would otherwise be read as a further hex digit.
  const std::vector<Case> cases = {
      {"many header fields", "GET /status HTTP/1.1\r\n" + host + auth + manyFields + "\r\n", 431,
       jsonError("request header fields too large")},
      {"one huge header field", "GET /status HTTP/1.1\r\n" + host + auth + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       431, jsonError("request header fields too large")},
      {"huge request line", "GET /status?" + std::string(70000, 'a') + " HTTP/1.1\r\n" + host + auth + "\r\n", 431,
       jsonError("request header fields too large")},
      {"POST without length is an empty body", "POST /disconnect HTTP/1.1\r\n" + host + auth + "\r\n", 200,
       "{\"ok\":true}\n"},
      {"PUT without length is an empty body", "PUT /connect HTTP/1.1\r\n" + host + auth + "\r\n", 405,
       jsonError("method not allowed")},
      {"negative length", "POST /disconnect HTTP/1.1\r\n" + host + auth + "Content-Length: -1\r\n\r\n", 400,
       jsonError("invalid content length")},
      {"length of 2^64", "POST /disconnect HTTP/1.1\r\n" + host + auth + "Content-Length: 18446744073709551616\r\n\r\n",
       400, jsonError("invalid content length")},
      {"length not a number", "POST /disconnect HTTP/1.1\r\n" + host + auth + "Content-Length: 1x\r\n\r\n", 400,
       jsonError("invalid content length")},
      {"NUL before an origin", "GET /status HTTP/1.1\r\n" + host + auth + "Origin: " + nul + "http://evil\r\n\r\n", 400,
       jsonError("invalid header value")},
      {"NUL in the host", "GET /status HTTP/1.1\r\nHost: 127.0.0.1" + nul + "evil\r\n" + auth + "\r\n", 400,
       jsonError("invalid header value")},
      {"NUL after the token", "GET /status HTTP/1.1\r\n" + host + "X-Orv-Auth: s3cret" + nul + "tail\r\n\r\n", 400,
       jsonError("invalid header value")},
      {"control byte in a value", "GET /status HTTP/1.1\r\n" + host + auth + "X-Note: a\x01" "b\r\n\r\n", 400,
       jsonError("invalid header value")},
      {"unknown method", "BREW /status HTTP/1.1\r\n" + host + auth + "\r\n", 405, jsonError("method not allowed")},
      {"lower-case options", "options /status HTTP/1.1\r\n" + host + auth + "\r\n", 405, jsonError("method not allowed")},
      {"unknown method meets the origin check", "BREW /status HTTP/1.1\r\n" + host + auth + "Origin: null\r\n\r\n", 403,
       jsonError("forbidden origin")},
      {"unknown method meets the token check", "BREW /status HTTP/1.1\r\n" + host + "\r\n", 403,
       jsonError("unauthorized (missing/invalid agent token)")},
      {"lower-case options is no preflight", "options /status HTTP/1.1\r\n" + host + "Origin: moz-extension://x\r\n\r\n",
       403, jsonError("unauthorized (missing/invalid agent token)")},
      {"garbage request line", "\x01\x02\x03 / HTTP/1.1\r\n\r\n", 400, jsonError("bad request")},
  };
  for (const auto& c : cases) {
    // Each row gets a new connection, so a refusal that closes the connection cannot affect the
    // next row.
    const RawReply r = rawExchange(agent.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
  }
  // Still serving.
  EXPECT_EQ(agent.request("GET", "/status", "", {{"X-Orv-Auth", "s3cret"}}).status, 200);
}

// Requests that once ended the agent or were read as two: a path segment of
// 10,000 bytes (the route matching recursed per byte), and bodies framed by a
// transfer coding the server does not decode. Each is refused, the
// connection closed, nothing after it answered, and the agent keeps serving.
TEST(AgentHttpTest, LongPathsAndUnknownTransferCodingsAreRefused) {
  TempDir dir;
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}, {"ORV_AGENT_DATA", dir.str()}});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  const std::string host = "Host: " + agent.hostport() + "\r\n";
  std::string escaped;
  // Each %41 is three bytes on the wire and one letter A when decoded, so the segment is 30,000
  // bytes as sent and 10,000 as a path.
  for (int i = 0; i < 10000; ++i) escaped += "%41";
  // A complete, valid request placed where the body would be. If the agent ignored the unknown
  // coding and assumed no body, it would run this as a second request and log a disconnect.
  const std::string hidden = "POST /disconnect HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n";
  const std::string tooLong = jsonError("request path too long");
  const std::string coding = jsonError("transfer encoding not implemented");
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  // The 100-byte id is the counterpart: it gets as far as the accounts route and its own 404. In
  // the last row the length covers the hidden request exactly, yet the answer is still 501, so a
  // Content-Length does not make up for an unknown coding.
  const std::vector<Case> cases = {
      {"10,000-byte segment", "GET /social/accounts/" + std::string(10000, 'a') + "/egress HTTP/1.1\r\n" + host + "\r\n",
       414, tooLong},
      {"10,000 escaped bytes", "GET /social/accounts/" + escaped + "/egress HTTP/1.1\r\n" + host + "\r\n", 414, tooLong},
      {"long PUT", "PUT /social/accounts/" + std::string(20000, 'b') + " HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
       414, tooLong},
      {"an ordinary unknown id", "GET /social/accounts/" + std::string(100, 'a') + "/egress HTTP/1.1\r\n" + host + "\r\n",
       404, jsonError("账号不存在")},
      {"chunked, gzip", "POST /connect HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n" + hidden, 501,
       coding},
      {"gzip", "POST /connect HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n" + hidden, 501, coding},
      {"xchunked", "POST /connect HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\n\r\n" + hidden, 501, coding},
      {"gzip before a length",
       "POST /connect HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
       501, coding},
  };
  for (const auto& c : cases) {
    // The connection is held here rather than in rawExchange, because what happens on it after the
    // reply is checked too.
    RawConn conn(agent.port());
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    const auto r = conn.readReply();
    ASSERT_TRUE(r.has_value()) << c.name << "\n" << agent.log();
    EXPECT_EQ(r->status, c.status) << c.name << "\n" << r->head;
    EXPECT_EQ(r->body, c.body) << c.name;
    // The 404 is an ordinary answer and need not end the connection. The refusals must, since the
    // agent cannot tell where the next request would begin.
    if (c.status != 404) {
      EXPECT_TRUE(conn.waitClosed()) << c.name;
      EXPECT_FALSE(conn.readReply(false, std::chrono::milliseconds(50)).has_value()) << c.name;
    }
  }
  // This test sends /disconnect only inside the hidden bytes, so a single such line anywhere in
  // the log means they were run.
  EXPECT_EQ(agent.log().find("disconnect request from"), std::string::npos) << "a body was read as a request";
  EXPECT_EQ(agent.request("GET", "/status").status, 200);
}

TEST(AgentHttpTest, ChunkedBodyIsRefusedBeforeItEnds) {
  TempDir dir;
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}, {"ORV_AGENT_DATA", dir.str()}});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  for (const std::string path : {"/social/accounts", "/connect"}) {
    // A new connection per path, because the refusal closes the one it came on.
    RawConn conn(agent.port());
    ASSERT_TRUE(conn.connected());
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + agent.hostport() +
                             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A 400 MB body, streamed: the refusal must come once the limit is
    // passed, while the client is still sending, so the agent never holds
    // more than the limit.
    constexpr size_t kBody = size_t{400} << 20;
    // Sends the body in chunks of 64 KiB and stops when a reply arrives; the result is how much
    // had gone out by then.
    const size_t sent = conn.streamChunkedUntilReply(head, std::string(64 * 1024, ' '), kBody);
    const auto reply = conn.readReply();
    ASSERT_TRUE(reply.has_value()) << path << " after " << sent << " bytes";
    EXPECT_EQ(reply->status, 413) << path;
    EXPECT_EQ(reply->body, jsonError("request body too large")) << path;
    // The bound of 67,108,864 bytes is deliberately loose: socket buffers let the client run ahead
    // of what the agent has read. It still lies far below the 419,430,400 bytes on offer.
    EXPECT_LT(sent, size_t{64} << 20) << path;
    EXPECT_TRUE(conn.waitClosed()) << path;
  }
  EXPECT_EQ(agent.request("GET", "/status").status, 200);
  // A chunked body within the limit is read whole.
  RawConn conn(agent.port());
  // The chunks of 5 and 4 bytes join to {"display, which is cut-off JSON. The JSON error below
  // therefore shows that the body was unframed and reached the parser, not that the chunking was
  // refused.
  ASSERT_TRUE(conn.send("POST /social/accounts HTTP/1.1\r\nHost: " + agent.hostport() +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"dis\r\n4\r\nplay\r\n0\r\n\r\n"));
  const auto small = conn.readReply();
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->status, 400);
  EXPECT_EQ(small->body, jsonError("请求体不是合法 JSON"));
}

// An agent with a running tunnel (the fake tunnel program) whose exit the
// lookup services behind it name; the exit watch is left out of the way so
// that every lookup is one a request set off.
struct TunnelAgent : ::testing::Test {
  TempDir dir;
  FakeErp erp;
  std::unique_ptr<FakeLookup> lookup;
  std::unique_ptr<AgentProcess> agent;

  void SetUp() override {
    lookup = std::make_unique<FakeLookup>(dir.str());
    erp.replyParams("hy.example", 8443, "auth");
    exitAnswers("198.51.100.1");
    std::map<std::string, std::string> env = {
        {"ORV_AGENT_LISTEN", "127.0.0.1:0"},
        {"ORV_AGENT_SOCKS", "127.0.0.1:" + std::to_string(freeLoopbackPort())},
        {"ORV_AGENT_HYSTERIA", uniqueCopyOf(testkit::testProgram("orv-test-fake-tunnel"), dir.str(), "hy-route-")},
        {"ORV_AGENT_HYCONF", dir.str("hysteria.yaml")},
        {"ORV_AGENT_DATA", dir.str()},
        {"ORV_AGENT_EXIT_CHECK_INTERVAL", "1h"},
        {"CURL_CA_BUNDLE", lookup->caFile()},
        {"ORV_FAKE_TUNNEL_ROUTES", lookup->routes()}};
    if (lookup->caFile().empty()) env.erase("CURL_CA_BUNDLE");
    agent = std::make_unique<AgentProcess>(dir.str(), env);
    ASSERT_TRUE(agent->waitReady()) << agent->log();
    const HttpReply c = agent->request(
        "POST", "/connect", json::dump(json::Value{{"erp", erp.base()}, {"token", "t"}, {"order_no", "ORD-7"}}));
    ASSERT_EQ(c.status, 200) << c.body << agent->log();
  }

  // Only ip-api gives a usable answer, so the exit is `ip`.
  void exitAnswers(const std::string& ip) {
    lookup->answer("ip-api", R"({"status":"success","country":"Japan","regionName":"Tokyo","city":"Chiyoda","query":")" +
                                 ip + R"("})");
    for (const char* s : {"geoip", "ipinfo", "ipify"}) lookup->answer(s, "<html>busy</html>");
  }

  int lookups() { return lookup->hits("ip-api") + lookup->hits("geoip") + lookup->hits("ipinfo") + lookup->hits("ipify"); }
  std::string record() { return testkit::readAll(platform::pathFromUtf8(dir.str("exit-pins.json"))); }
  json::Value status() { return json::Value::parse(agent->request("GET", "/status").body); }

  RawReply raw(const std::string& method, const std::string& path, const std::string& fields = "") {
    RawConn conn(agent->port());
    if (!conn.connected()) return {};
    const std::string body = method == "GET" || method == "HEAD" ? "" : "Content-Length: 0\r\n";
    if (!conn.send(method + " " + path + " HTTP/1.1\r\nHost: " + agent->hostport() + "\r\n" + body + fields + "\r\n")) {
      return {};
    }
    return conn.readReply(method == "HEAD").value_or(RawReply{});
  }
};

// Every route answers only the methods it serves; any other on its path is
// 405 with "Allow" and does nothing: no connect, no disconnect, no lookup, no
// accepted or forgotten exit. A HEAD on a page or a view answers as its GET
// without the body, and on /egress without a lookup.
TEST_F(TunnelAgent, EachRouteActsOnlyOnItsOwnMethod) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/connect", "POST"},     {"/disconnect", "POST"},   {"/exit/check", "POST"}, {"/exit/accept", "POST"},
      {"/exit/forget", "POST"}, {"/exit", "GET"},          {"/", "GET"},            {"/start", "GET"},
  };
  const std::vector<std::string> methods = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"};
  // Once on a running tunnel, once on a moved exit that waits for the user.
  for (const bool moved : {false, true}) {
    if (moved) {
      exitAnswers("203.0.113.9");
      ASSERT_EQ(agent->request("POST", "/exit/check").status, 200);
      ASSERT_FALSE(status()["exit"]["changed"].is_null()) << agent->log();
    }
    const int erpBefore = erp.requests();
    const int lookupsBefore = lookups();
    const std::string recordBefore = record();
    ASSERT_NE(recordBefore, "");
    for (const auto& [path, served] : routes) {
      for (const auto& method : methods) {
        if (method == served || (method == "HEAD" && served == "GET")) continue;
        const std::string what = method + " " + path + (moved ? " (moved)" : "");
        const RawReply r = raw(method, path);
        EXPECT_EQ(r.status, 405) << what;
        EXPECT_EQ(r.header("Allow"), served == "GET" ? "GET, HEAD" : "POST") << what;
        if (method != "HEAD") {
          EXPECT_EQ(r.body, jsonError("method not allowed")) << what;
        }
      }
    }
    const RawReply headEgress = raw("HEAD", "/egress");
    EXPECT_EQ(headEgress.status, 200);
    EXPECT_EQ(erp.requests(), erpBefore) << "a /connect ran";
    EXPECT_EQ(lookups(), lookupsBefore) << "a lookup ran";
    EXPECT_EQ(record(), recordBefore) << "the exit record changed";
    const json::Value st = status();
    EXPECT_EQ(st["running"], !moved) << agent->log();
    EXPECT_EQ(st["active"], "ORD-7");
    EXPECT_EQ(st["exit"]["changed"].is_null(), !moved) << agent->log();
  }
  const std::string log = agent->log();
  EXPECT_EQ(log.find("exit change accepted"), std::string::npos) << log;
  EXPECT_EQ(log.find("disconnect request from"), std::string::npos) << log;
  EXPECT_EQ(log.find("exit forget request"), std::string::npos) << log;
}

TEST_F(TunnelAgent, HeadAnswersAsGetWithoutItsWork) {
  const int before = lookups();
  for (const std::string path : {"/", "/start", "/exit", "/status"}) {
    const RawReply get = raw("GET", path);
    const RawReply head = raw("HEAD", path);
    EXPECT_EQ(get.status, 200) << path;
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size())) << path;
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type")) << path;
    EXPECT_EQ(head.body, "") << path;
  }
  const RawReply head = raw("HEAD", "/egress");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(lookups(), before) << "HEAD /egress ran a lookup";
  const RawReply get = raw("GET", "/egress");
  EXPECT_EQ(get.status, 200) << get.body;
  EXPECT_GT(lookups(), before);
}

// Only the extension, the agent's own pages, the user and local programs
// may set off a lookup: a page of another site, which sends no Origin on a
// no-cors GET but does say where it is in Sec-Fetch-Site, may not, on any
// route.
TEST_F(TunnelAgent, PagesOfAnotherSiteSetOffNoLookup) {
  struct Case {
    std::string name, fields;
    int status;
    bool looks;
  };
  const std::vector<Case> cases = {
      {"page of another site", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", 403, false},
      {"page on another port", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\n", 403, false},
      {"navigation from another site", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", 403, false},
      {"extension without host access", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nOrigin: moz-extension://0d6c\r\n", 200, true},
      {"own page or extension with host access", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n", 200, true},
      {"typed by the user", "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", 200, true},
      {"local program", "", 200, true},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/egress", "/social/accounts/x/egress"}) {
      const int before = lookups();
      const RawReply r = raw("GET", path, c.fields);
      if (path == "/egress") {
        EXPECT_EQ(r.status, c.status) << c.name << " " << path << " " << r.body;
        EXPECT_EQ(lookups() > before, c.looks) << c.name;
      } else {
        // No such account: only the guard's answer tells.
        EXPECT_EQ(r.status, c.status == 403 ? 403 : 404) << c.name << " " << path;
      }
      if (c.status == 403) {
        EXPECT_EQ(r.body, jsonError("forbidden origin")) << c.name;
      }
    }
  }
  // Nor any action.
  const std::string crossSite = "Sec-Fetch-Site: cross-site\r\n";
  for (const std::string path : {"/disconnect", "/exit/forget", "/exit/check", "/connect"}) {
    EXPECT_EQ(raw("POST", path, crossSite).status, 403) << path;
  }
  EXPECT_EQ(status()["running"], true) << agent->log();
  EXPECT_NE(record(), "");
}

TEST(AgentHttpTest, ManyIdleConnectionsDoNotStopAnswers) {
  // Done before the agent starts: this process will hold 2,000 sockets at once, and on POSIX
  // systems a child inherits the limits its parent has at that moment.
  platform::raiseOpenFileLimit();
  TempDir dir;
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  const std::string status = "GET /status HTTP/1.1\r\nHost: " + agent.hostport() + "\r\n\r\n";
  // Owns the connections so that they stay open until the test ends; one dropped early would no
  // longer load the agent.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 2000; ++i) {
    auto c = std::make_unique<RawConn>(agent.port());
    ASSERT_TRUE(c->connected()) << i;
    // Half of them keep-alive connections that were used once, half never
    // finished their request line.
    if (i % 2 == 0) {
      ASSERT_TRUE(c->send(status));
      const auto r = c->readReply();
      ASSERT_TRUE(r.has_value()) << i;
      ASSERT_EQ(r->status, 200);
    } else {
      ASSERT_TRUE(c->send("GET /sta"));
    }
    idle.push_back(std::move(c));
  }
  // New connections must be answered while the 2,000 others stay open. A server that tied up a
  // worker for each open connection would leave these waiting.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(rawExchange(agent.port(), status).status, 200) << i;
  }
  // An old keep-alive connection still answers its next request.
  ASSERT_TRUE(idle.front()->send(status));
  // The front entry has index 0, which is even, so it belongs to the half that has already had one
  // complete exchange.
  const auto again = idle.front()->readReply();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

TEST(AgentApiTest, SecondAgentOnTheSameAddressExitsWithOne) {
  TempDir dir;
  AgentProcess first(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}});
  ASSERT_TRUE(first.waitReady()) << first.log();
  // Takes the address the first agent really got, since asking for port 0 again would simply yield
  // another free port.
  AgentProcess second(dir.str(), {{"ORV_AGENT_LISTEN", first.hostport()}});
  const auto st = second.waitExit();
  ASSERT_TRUE(st.has_value()) << second.log();
  // The log check that follows stops after "bind: " because the wording of the reason depends on
  // the system.
  EXPECT_EQ(st->code, 1);
  // With the system's reason.
  EXPECT_NE(second.log().find("listen tcp " + first.hostport() + ": bind: "), std::string::npos) << second.log();
  // The failed start must not disturb the agent that holds the address.
  EXPECT_EQ(first.request("GET", "/status").status, 200);
}

// The two settings are passed as empty strings rather than left out, so this also shows that an
// empty value counts as not set. The defaults are read from the start-up log line: a fixed SOCKS
// address, and a tunnel program expected beside the agent.
TEST(AgentApiTest, DefaultsComeFromTheProgramFolder) {
  TempDir dir;
  // A child instance: the same defaults, and it never ends other tests'
  // tunnel programs by that common name.
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"},
                                 {"ORV_AGENT_SOCKS", ""},
                                 {"ORV_AGENT_HYSTERIA", ""},
                                 {"ORV_AGENT_CHILD", "1"}});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
#ifdef _WIN32
  // The suites' agents run from a folder of their own (agentProgram).
  const std::string folder = platform::parentPath(agentProgram());
#else
  // The agent lies beside this test program: its folder as the system names it.
  const std::string folder = platform::parentPath(platform::executablePath());
#endif
  const std::string tunnel = platform::joinPath(folder, testkit::exeName("hysteria"));
  EXPECT_NE(agent.log().find("(socks=127.0.0.1:1080 hysteria=" + tunnel + ")"), std::string::npos) << agent.log();
}

// An agent ended in the middle of a save of the accounts file leaves its
// temporary file behind; the next main instance removes those and nothing
// else.
TEST(AgentApiTest, StartRemovesStaleTemporaryFilesOfTheAccountsFile) {
  TempDir dir;
  const std::filesystem::path data = dir.path / "data";
  // A valid accounts file from before the start. The request at the end must still list acc_kept,
  // which shows that the clean-up left the real file alone.
  testkit::writeAll(data / "social-accounts.json", R"({"version": 1, "accounts": [{"id": "acc_kept"}]})");
  // The flag tells whether the file must survive. A stale name is the accounts file's name with a
  // leading dot, then .tmp- and at least one more character. With nothing after the dash, without
  // the dot, or for another file, it stays. Two rows qualify, hence the "removed 2" expected in
  // the log.
  const std::vector<std::pair<std::string, bool>> files = {
      {".social-accounts.json.tmp-0a1b2c3d4e5f", false},
      {".social-accounts.json.tmp-x", false},
      {".social-accounts.json.tmp-", true},
      {"social-accounts.json.tmp-1", true},
      {".other.json.tmp-0a1b2c3d4e5f", true},
  };
  for (const auto& [name, kept] : files) testkit::writeAll(data / name, "{\"version\": 1, \"acc");
  // A folder whose name fits the pattern must stay, and it is not counted as removed.
  std::filesystem::create_directories(data / ".social-accounts.json.tmp-folder");

  // The files have to exist before this point, because the clean-up happens at start-up.
  AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}, {"ORV_AGENT_DATA", platform::utf8Path(data)}});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  for (const auto& [name, kept] : files) EXPECT_EQ(std::filesystem::exists(data / name), kept) << name;
  EXPECT_TRUE(std::filesystem::is_directory(data / ".social-accounts.json.tmp-folder"));
  EXPECT_NE(agent.log().find("social: removed 2 stale temporary files of "), std::string::npos) << agent.log();
  const HttpReply list = agent.request("GET", "/social/accounts");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"id\":\"acc_kept\""), std::string::npos) << list.body;
}

TEST(AgentApiTest, InterruptTerminationAndHangUpExitZero) {
  if (platform::Process::kPoliteEndNeedsWindow) {
    GTEST_SKIP() << "the agent, a console program without a window, gets interrupts and the end of its session only "
                    "as events of its own console, which a test cannot send it here";
  }
  using End = Error (platform::Process::*)();
  // Each way of ending needs its own agent, as the process is gone afterwards. A hang-up is
  // expected in the log under the same word as a termination.
  for (const auto& [end, name] : std::vector<std::pair<End, std::string>>{{&platform::Process::interrupt, "interrupt"},
                                                                          {&platform::Process::terminate, "terminated"},
                                                                          {&platform::Process::hangUp, "terminated"}}) {
    TempDir dir;
    AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}});
    ASSERT_TRUE(agent.waitReady()) << agent.log();
    // An Error that converts to true is a failure, so false means that the signal was delivered.
    // The call goes through the member pointer taken from the table.
    ASSERT_FALSE((agent.process().*end)());
    const auto st = agent.waitExit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->success()) << st->describe() << agent.log();
    EXPECT_NE(agent.log().find("received " + name + ", stopping hysteria and exiting"), std::string::npos)
        << agent.log();
  }
}

// Runs the agent with stdin from `input` and returns what it wrote.
std::string runNativeHost(const TempDir& dir, const std::string& input, const std::vector<std::string>& args,
                          const std::string& token, int& exitCode) {
  const std::string in = dir.str("nm.in"), out = dir.str("nm.out");
  testkit::writeAll(in, input);
  // The output is opened for appending, so a file left by an earlier case would put its old reply
  // in front of the new one.
  std::filesystem::remove(platform::pathFromUtf8(out));
  platform::ProcessSpec spec;
  spec.program = agentProgram();
  spec.args = args;
  std::vector<std::string> env;
  for (const auto& e : platform::environment()) {
    // Drops a token inherited from the tester's own environment. Otherwise the case without a
    // token would depend on where the tests run.
    if (e.rfind("ORV_AGENT_AUTH=", 0) != 0) env.push_back(e);
  }
  if (!token.empty()) env.push_back("ORV_AGENT_AUTH=" + token);
  env.push_back("ORV_AGENT_LISTEN=127.0.0.1:0");
  spec.env = env;
  spec.in = platform::Stdio::readFile;
  spec.inFile = in;
  spec.out = platform::Stdio::appendFile;
  spec.outFile = out;
  spec.err = platform::Stdio::null;
  // Stays -1 when the program does not start, does not end within 20 seconds or is ended by a
  // signal, so it cannot be mistaken for a clean exit with 0.
  exitCode = -1;
  auto started = platform::Process::start(spec);
  // The error text is returned as if it were output, so the caller's comparison fails and prints
  // the reason.
  if (!started) return started.error().message();
  platform::ProcessGuard p(std::move(*started));
  if (auto st = p->waitFor(std::chrono::seconds(20))) exitCode = st->signal != 0 ? -1 : st->code;
  return testkit::readAll(out);
}

// Puts the length in front as four bytes, lowest first: 16 becomes 10 00 00 00 in hex. The length
// is a separate argument so that a case can announce more than it sends.
std::string frame(uint32_t n, const std::string& body) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + body;
}

TEST(AgentNativeMessagingTest, AnswersEveryInputWithTheToken) {
  TempDir dir;
  const std::string req = R"({"type":"token"})";
  struct Case {
    std::string name, input, token, reply;
  };
  const std::vector<Case> cases = {
      {"request", frame(static_cast<uint32_t>(req.size()), req), "tok<1>", R"({"token":"tok\u003c1\u003e"})"},
      {"no token configured", frame(static_cast<uint32_t>(req.size()), req), "", R"({"token":""})"},
      {"empty input", "", "t", R"({"token":"t"})"},
      {"zero length", frame(0, ""), "t", R"({"token":"t"})"},
      {"1 MiB", frame(1 << 20, std::string(1 << 20, ' ')), "t", R"({"token":"t"})"},
      {"1 MiB + 1", frame((1 << 20) + 1, ""), "t", R"({"token":"t"})"},
      {"truncated", frame(100, "{}"), "t", R"({"token":"t"})"},
  };
  for (const auto& c : cases) {
    int code = -1;
    // The further arguments must not matter, since browsers add their own when they start a native
    // host.
    const std::string out = runNativeHost(dir, c.input, {"--nmhost", "x", "y"}, c.token, code);
    EXPECT_EQ(code, 0) << c.name;
    // The output must be this one frame and nothing else, because the browser reads stdout as
    // frames and a stray log line there would be taken for a length.
    EXPECT_EQ(out, frame(static_cast<uint32_t>(c.reply.size()), c.reply)) << c.name;
  }
}

// The option in second place or in upper case must leave the agent in its normal mode. Becoming
// ready to serve is the proof, since the native host answers once and exits.
TEST(AgentNativeMessagingTest, OnlyAnExactFirstArgumentSelectsIt) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"x", "--nmhost"}, {"--NMHOST"}}) {
    TempDir dir;
    AgentProcess agent(dir.str(), {{"ORV_AGENT_LISTEN", "127.0.0.1:0"}}, args);
    EXPECT_TRUE(agent.waitReady()) << args[0] << ": " << agent.log();
  }
}

}  // namespace
}  // namespace orv::testing
