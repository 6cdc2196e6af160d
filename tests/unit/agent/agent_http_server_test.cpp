// The agent's HTTP server in this process, over loopback connections:
// routing, handler threads, idle connections.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "../../integration/agent/raw_http.hpp"
#include "agent/http_server.hpp"
#include "bind_failure.hpp"
#include "testkit.hpp"

namespace orv::agent::http {
namespace {

using orv::testing::RawConn;
using orv::testing::RawReply;

// A server serving on its own thread, stopped and joined on every way out.
struct Running {
  Server srv;
  std::thread thread;
  int port = 0;

  explicit Running(Limits limits, const std::function<void(Server&)>& routes) : srv(limits) {
    routes(srv);
    auto bound = srv.bind("127.0.0.1", 0);
    if (!bound) {
      ADD_FAILURE() << bound.error().message();
      return;
    }
    port = *bound;
    thread = std::thread([this] { srv.run(); });
  }
  ~Running() {
    srv.stop();
    if (thread.joinable()) thread.join();
  }
};

std::string get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST(HttpServerTest, RoutesMatchesQueryAndHead) {
  Running s({}, [](Server& srv) {
    srv.Get("/items/([^/]+)", [](const Request& req, Response& res) {
      res.setContent(req.matches.at(1) + "|" + req.param("x") + "|" + req.param("y") + "|" +
                         (req.hasParam("z") ? "z" : "-"),
                     "text/plain");
    });
  });
  ASSERT_GT(s.port, 0);
  struct Case {
    std::string request;
    int status;
    std::string body, length;
  };
  const std::vector<Case> cases = {
      {get("/items/a%20b?x=1+2&y=%26&z"), 200, "a b|1 2|&|z", "11"},
      {get("/items/plain"), 200, "plain|||-", "9"},
      {get("/items/plain", "HEAD"), 200, "", "9"},
      {get("/items/a%2Fb"), 404, "", "0"},
      {get("/items/"), 404, "", "0"},
      {get("/other"), 404, "", "0"},
      {get("/items/x", "POST"), 404, "", "0"},
  };
  RawConn conn(s.port);
  for (const auto& c : cases) {
    // One keep-alive connection for all of them.
    ASSERT_TRUE(conn.send(c.request)) << c.request;
    const auto r = conn.readReply(c.request.rfind("HEAD", 0) == 0);
    ASSERT_TRUE(r.has_value()) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
    EXPECT_EQ(r->header("Content-Length"), c.length) << c.request;
  }
}

TEST(HttpServerTest, BodiesContinueAndUnreadBodiesEndTheConnection) {
  Running s({}, [](Server& srv) {
    srv.setPreRouting([](const Request& req, Response& res) {
      if (!req.hasHeader("X-Refuse")) return Verdict::unhandled;
      res.status = 403;
      return Verdict::handled;
    });
    srv.Post("/echo", [](const Request& req, Response& res) { res.setContent(req.body, "text/plain"); });
  });
  ASSERT_GT(s.port, 0);
  RawConn conn(s.port);
  ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  const auto cont = conn.readReply();
  ASSERT_TRUE(cont.has_value());
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(conn.send("hello"));
  const auto echoed = conn.readReply();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->body, "hello");

  // A refusal before the body is read: the body, which here looks like a
  // second request, is never taken for one.
  const std::string hidden = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: " +
                        std::to_string(hidden.size()) + "\r\n\r\n" + hidden));
  const auto refused = conn.readReply();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->header("Connection"), "close");
  EXPECT_TRUE(conn.waitClosed());
  EXPECT_FALSE(conn.readReply(false, std::chrono::milliseconds(100)).has_value());
}

TEST(HttpServerTest, SlowHandlersDoNotHoldUpOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Limits limits;
  limits.residentHandlers = 1;
  Running s(limits, [&](Server& srv) {
    srv.Get("/slow", [&](const Request&, Response& res) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      res.setContent("slow", "text/plain");
    });
    srv.Get("/fast", [](const Request&, Response& res) { res.setContent("fast", "text/plain"); });
  });
  ASSERT_GT(s.port, 0);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawConn>(s.port));
    ASSERT_TRUE(slow.back()->send(get("/slow")));
  }
  RawConn fast(s.port);
  ASSERT_TRUE(fast.send(get("/fast")));
  const auto r = fast.readReply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "fast");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : slow) {
    const auto sr = c->readReply();
    ASSERT_TRUE(sr.has_value());
    EXPECT_EQ(sr->body, "slow");
  }
}

TEST(HttpServerTest, OldestIdleConnectionMakesRoom) {
  Limits limits;
  limits.maxConnections = 4;
  Running s(limits, [](Server& srv) {
    srv.Get("/", [](const Request&, Response& res) { res.setContent("ok", "text/plain"); });
  });
  ASSERT_GT(s.port, 0);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.port));
    ASSERT_TRUE(conns.back()->send(get("/")));
    ASSERT_TRUE(conns.back()->readReply().has_value()) << i;
  }
  RawConn extra(s.port);
  ASSERT_TRUE(extra.send(get("/")));
  const auto r = extra.readReply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(conns[0]->waitClosed());
  EXPECT_TRUE(testkit::eventually([&] { return s.srv.connectionCount() == 4; }, std::chrono::seconds(10)));
  ASSERT_TRUE(conns[1]->send(get("/")));
  EXPECT_TRUE(conns[1]->readReply().has_value());
}

TEST(HttpServerTest, IdleAndStalledConnectionsEnd) {
  Limits limits;
  limits.idleTimeout = std::chrono::milliseconds(200);
  Running s(limits, [](Server& srv) {
    srv.Get("/", [](const Request&, Response& res) { res.setContent("ok", "text/plain"); });
  });
  ASSERT_GT(s.port, 0);
  RawConn used(s.port);
  ASSERT_TRUE(used.send(get("/")));
  ASSERT_TRUE(used.readReply().has_value());
  RawConn stalled(s.port);
  ASSERT_TRUE(stalled.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  RawConn silent(s.port);
  EXPECT_TRUE(used.waitClosed());
  EXPECT_TRUE(stalled.waitClosed());
  EXPECT_TRUE(silent.waitClosed());
  EXPECT_TRUE(testkit::eventually([&] { return s.srv.connectionCount() == 0; }, std::chrono::seconds(10)));
}

TEST(HttpServerTest, BindFailureCarriesTheSystemsReason) {
  Running first({}, [](Server&) {});
  ASSERT_GT(first.port, 0);
  Server second;
  auto bound = second.bind("127.0.0.1", first.port);
  ASSERT_FALSE(bound.ok());
  // The system's wording, through the same error mapping as the server's.
  EXPECT_EQ(bound.error().message(),
            "bind: " + boost::system::error_code(boost::asio::error::address_in_use).message());
  auto bad = second.bind("192.0.2.1", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bind: " + bindFailure("192.0.2.1"));
}

TEST(HttpServerTest, PercentDecoding) {
  struct Case {
    std::string in;
    bool plus;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a%20b", false, "a b"}, {"a+b", false, "a+b"},  {"a+b", true, "a b"},   {"%2f%2F", false, "//"},
      {"%", false, "%"},       {"%4", false, "%4"},    {"%zz", false, "%zz"},  {"%41%", false, "A%"},
      {"%e4%b8%ad", true, "\xe4\xb8\xad"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in, c.plus), c.out) << c.in;
}

}  // namespace
}  // namespace orv::agent::http
