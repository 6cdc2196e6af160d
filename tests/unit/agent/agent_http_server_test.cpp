// The agent's HTTP server in this process, over loopback connections:
// routing, handler threads, idle connections.
#include <gtest/gtest.h>


#include <atomic>
#include <stdexcept>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "../../integration/agent/raw_http.hpp"
#include "agent/http_request.hpp"
#include "agent/http_router.hpp"
#include "agent/http_server.hpp"
#include "testkit.hpp"

namespace orv::agent::http {
namespace {

using orv::testing::RawConn;
using orv::testing::RawReply;
namespace asio = boost::asio;

// What the system answers a bind to host:0, in the server's error mapping.
std::string bindFailure(const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  // With port 0 the bind cannot fail over a port in use, so an error is about the address itself.
  const asio::ip::tcp::endpoint ep(asio::ip::make_address(host), 0);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // The bind is skipped after a failed open, which keeps the first error from being overwritten.
  if (!ec) acceptor.bind(ep, ec);
  return ec ? ec.message() : "bound";
}

// A server serving on its own thread, stopped and joined on every way out.
struct Running {
  // Declared before the thread and so destroyed after it; the thread uses this object until it is
  // joined.
  Server srv;
  std::thread thread;
  // Stays 0 when the bind fails, which is why the tests check for a port above 0 before
  // connecting.
  int port = 0;

  explicit Running(Limits limits, const std::function<void(Server&)>& routes) : srv(limits) {
    // Routes are registered before the thread starts, so the table is not changed while requests
    // are being served.
    routes(srv);
    auto bound = srv.bind("127.0.0.1", 0);
    if (!bound) {
      // The ASSERT macros return from the enclosing function and cannot be used in a constructor,
      // so the failure is recorded and no thread is started.
      ADD_FAILURE() << bound.error().message();
      return;
    }
    port = *bound;
    // The thread holds a pointer to this object, so a Running has to stay where it was built.
    thread = std::thread([this] { srv.run(); });
  }
  ~Running() {
    // The stop must come before the join, as run() otherwise keeps serving and the join never
    // returns.
    srv.stop();
    // After a failed bind there is no thread, and joining one that was never started would throw.
    if (thread.joinable()) thread.join();
  }
};

// A complete request without a body. HTTP/1.1 keeps the connection open by default, so several of
// these can be sent over one RawConn.
std::string get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST(HttpServerTest, RoutesMatchesQueryAndHead) {
  Running s({}, [](Server& srv) {
    srv.Get("/items/*", [](const Request& req, Response& res) {
      res.setContent(req.matches.at(0) + "|" + req.param("x") + "|" + req.param("y") + "|" +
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
      {get("/items/x", "POST"), 405, "{\"error\":\"method not allowed\",\"ok\":false}\n", "42"},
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
    // This hook runs before the routes; returning handled ends the request with the 403 set here
    // and /echo is not called.
    srv.setPreRouting([](const Request& req, Response& res) {
      if (!req.hasHeader("X-Refuse")) return Verdict::unhandled;
      res.status = 403;
      return Verdict::handled;
    });
    srv.Post("/echo", [](const Request& req, Response& res) { res.setContent(req.body, "text/plain"); });
  });
  ASSERT_GT(s.port, 0);
  RawConn conn(s.port);
  // The head goes out alone, and the five body bytes follow after the server has answered 100.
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
  // The announced length covers the whole hidden request, so those bytes belong to this body even
  // though they would parse as a request.
  ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: " +
                        std::to_string(hidden.size()) + "\r\n\r\n" + hidden));
  const auto refused = conn.readReply();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->header("Connection"), "close");
  // Closing is what keeps the unread body from being parsed; on an open connection the next read
  // would start at the hidden request.
  EXPECT_TRUE(conn.waitClosed());
  EXPECT_FALSE(conn.readReply(false, std::chrono::milliseconds(100)).has_value());
}

TEST(HttpServerTest, SlowHandlersDoNotHoldUpOthers) {
  // The lock, condition and flag are declared before the server so that they outlive it: handlers
  // still running while it stops refer to them.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Limits limits;
  // With one resident handler, the six blocked requests below can be joined by a seventh only if
  // further threads are started.
  limits.residentHandlers = 1;
  Running s(limits, [&](Server& srv) {
    srv.Get("/slow", [&](const Request&, Response& res) {
      std::unique_lock lock(mu);
      // The condition is checked before waiting and after every wake-up, so a release that came
      // first is not missed. The 30-second limit lets the handlers end if the test fails before
      // releasing them.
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
    // Setting the flag under the lock prevents a handler from checking it, missing the change and
    // then sleeping through the notification.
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
    // Reading the reply before opening the next connection fixes the order in which they go idle,
    // so conns[0] is surely the oldest.
    ASSERT_TRUE(conns.back()->readReply().has_value()) << i;
  }
  // The fifth connection against a limit of 4: it must be served, not refused, at the cost of one
  // idle connection.
  RawConn extra(s.port);
  ASSERT_TRUE(extra.send(get("/")));
  const auto r = extra.readReply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(conns[0]->waitClosed());
  // The count is polled because the server updates it on its own threads, possibly after the
  // client has already seen the close.
  EXPECT_TRUE(testkit::eventually([&] { return s.srv.connectionCount() == 4; }, std::chrono::seconds(10)));
  // The next oldest connection still works, so just one was given up.
  ASSERT_TRUE(conns[1]->send(get("/")));
  EXPECT_TRUE(conns[1]->readReply().has_value());
}

TEST(HttpServerTest, IdleAndStalledConnectionsEnd) {
  Limits limits;
  // Short enough for a quick test; the one limit has to cover all three connections below.
  limits.idleTimeout = std::chrono::milliseconds(200);
  Running s(limits, [](Server& srv) {
    srv.Get("/", [](const Request&, Response& res) { res.setContent("ok", "text/plain"); });
  });
  ASSERT_GT(s.port, 0);
  RawConn used(s.port);
  ASSERT_TRUE(used.send(get("/")));
  ASSERT_TRUE(used.readReply().has_value());
  RawConn stalled(s.port);
  // The blank line that ends a head is missing, so the server keeps waiting for the rest of the
  // request.
  ASSERT_TRUE(stalled.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  // Sends nothing at all, so the time has to run from the connection being made, not from a first
  // byte.
  RawConn silent(s.port);
  EXPECT_TRUE(used.waitClosed());
  EXPECT_TRUE(stalled.waitClosed());
  EXPECT_TRUE(silent.waitClosed());
  EXPECT_TRUE(testkit::eventually([&] { return s.srv.connectionCount() == 0; }, std::chrono::seconds(10)));
}

// Route matching takes time and stack in proportion to the path, never
// more; a path past the bound is refused before any route is looked at.
TEST(HttpServerTest, LongPathsAreRefusedBeforeMatching) {
  Limits limits;
  limits.maxPathBytes = 2048;
  Running s(limits, [](Server& srv) {
    srv.Get("/items/*/egress", [](const Request& req, Response& res) {
      res.setContent(std::to_string(req.matches.at(0).size()), "text/plain");
    });
  });
  ASSERT_GT(s.port, 0);
  std::string escaped;
  for (int i = 0; i < 10000; ++i) escaped += "%41";
  struct Case {
    std::string name, target;
    int status;
    std::string body;  // for 200
  };
  const std::string atLimit(2048 - std::string("/items//egress").size(), 'a');
  const std::vector<Case> cases = {
      {"10,000-byte segment", "/items/" + std::string(10000, 'a') + "/egress", 414, ""},
      {"10,000 escaped bytes", "/items/" + escaped + "/egress", 414, ""},
      {"60,000-byte segment", "/items/" + std::string(60000, 'a') + "/egress", 414, ""},
      {"path of many empty segments", std::string(30000, '/'), 414, ""},
      {"path at the bound", "/items/" + atLimit + "/egress", 200, std::to_string(atLimit.size())},
      {"escaped path at the bound", "/items/" + escaped.substr(0, 3 * atLimit.size()) + "/egress", 200,
       std::to_string(atLimit.size())},
      {"one byte over", "/items/" + atLimit + "a/egress", 414, ""},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port);
    ASSERT_TRUE(conn.send(get(c.target))) << c.name;
    const auto r = conn.readReply();
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    const std::string expected = c.status == 200 ? c.body : "{\"error\":\"request path too long\",\"ok\":false}\n";
    EXPECT_EQ(r->body, expected) << c.name;
  }
}

TEST(HttpServerTest, PathPatterns) {
  struct Case {
    std::string pattern, path;
    bool match;
    std::vector<std::string> captures;
  };
  const std::vector<Case> cases = {
      {"/status", "/status", true, {}},
      {"/status", "/status/", false, {}},
      {"/status", "/Status", false, {}},
      {"/status", "status", false, {}},
      {"/a/*", "/a/x", true, {"x"}},
      {"/a/*", "/a/", false, {}},
      {"/a/*", "/a/x/y", false, {}},
      {"/a/*/b", "/a/x/b", true, {"x"}},
      {"/a/*/b", "/a//b", false, {}},
      {"/a/*/b/*", "/a/1/b/2", true, {"1", "2"}},
      {"/a/*/b", "/a/x/c", false, {}},
      {"/", "/", true, {}},
      {"/", "", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    EXPECT_EQ(PathPattern(c.pattern).match(c.path, got), c.match) << c.pattern << " " << c.path;
    // What a failed match leaves in the captures is not part of the contract tested here.
    if (c.match) {
      EXPECT_EQ(got, c.captures) << c.pattern << " " << c.path;
    }
  }
}

// A Transfer-Encoding other than one "chunked" would leave the body to be
// read as the next request: it is refused and the connection closed, and
// what follows is never answered.
TEST(HttpServerTest, UnsupportedTransferEncodingsAreRefused) {
  // Atomic because handler threads would increment it while the test's own thread reads it.
  std::atomic<int> smuggled{0};
  Running s({}, [&](Server& srv) {
    srv.Post("/echo", [](const Request& req, Response& res) { res.setContent(req.body, "text/plain"); });
    srv.Get("/smuggled", [&](const Request&, Response& res) {
      ++smuggled;
      res.setContent("smuggled", "text/plain");
    });
  });
  ASSERT_GT(s.port, 0);
  // A complete request placed where a body would be; if the server lost track of the body's end,
  // it would run this and count it.
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // One chunk of five bytes followed by the zero-length chunk that ends the body.
  const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name, head, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", hidden, 501},
      {"gzip", "Transfer-Encoding: gzip\r\n", hidden, 501},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", hidden, 501},
      // (The parser itself refuses these two as malformed.)
      {"chunked then gzip field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunk + hidden, 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunk + hidden, 400},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunk + hidden, 501},
      {"empty", "Transfer-Encoding: \r\n", hidden, 501},
      {"gzip before a length",
       "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n", hidden, 501},
      {"identity", "Transfer-Encoding: identity\r\n", hidden, 501},
      {"chunked on HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunk + hidden, 501},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port);
    // The version comes from the row's name: a name containing "1.0" is sent as HTTP/1.0, so
    // renaming a row can change what it tests.
    const std::string version = c.name.find("1.0") != std::string::npos ? "HTTP/1.0" : "HTTP/1.1";
    // Head and body go out together, so the hidden request can already be at the server when it
    // refuses.
    ASSERT_TRUE(conn.send("POST /echo " + version + "\r\nHost: x\r\n" + c.head + "\r\n" + c.body)) << c.name;
    const auto r = conn.readReply();
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // (An HTTP/1.0 reply is the last on its connection without saying so.)
    if (version == "HTTP/1.1") {
      EXPECT_EQ(r->header("Connection"), "close") << c.name;
    }
    EXPECT_TRUE(conn.waitClosed()) << c.name;
    // The reply has been read and the connection has closed; a second reply here would be the
    // answer to the hidden request.
    EXPECT_FALSE(conn.readReply(false, std::chrono::milliseconds(50)).has_value()) << c.name;
  }
  // Checked after all the rows, so a run of the hidden request that sent no reply would be caught
  // too.
  EXPECT_EQ(smuggled.load(), 0);
  // The one coding implemented, in any letter case, still works.
  for (const std::string te : {"chunked", "Chunked", " chunked "}) {
    RawConn conn(s.port);
    ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:" + te + "\r\n\r\n" + chunk));
    const auto r = conn.readReply();
    ASSERT_TRUE(r.has_value()) << te;
    EXPECT_EQ(r->status, 200) << te;
    EXPECT_EQ(r->body, "hello") << te;
  }
}

// Handlers blocked for long (a /connect waiting on an ERP service that never
// answers) take at most `maxHandlers` threads and `maxQueuedRequests` places;
// the requests past them are answered 503 at once.
TEST(HttpServerTest, BlockedHandlersAreBoundedAndTheRestAnswered503) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  Limits limits;
  // Three handler threads and two queue places hold 5 of the 12 requests, so 7 must be refused.
  // The numbers 3 and 5 below follow from these limits and have to change with them.
  limits.residentHandlers = 1;
  limits.maxHandlers = 3;
  limits.maxQueuedRequests = 2;
  Running s(limits, [&](Server& srv) {
    srv.Get("/block", [&](const Request&, Response& res) {
      // Counted before the wait, so the number says how many handlers were entered, not how many
      // finished.
      ++started;
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
      res.setContent("done", "text/plain");
    });
  });
  ASSERT_GT(s.port, 0);
  constexpr int kRequests = 12;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kRequests; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.port));
    ASSERT_TRUE(conns.back()->send(get("/block")));
  }
  // The ones past the threads and the queue are answered while the others
  // still block.
  ASSERT_TRUE(testkit::eventually([&] { return started.load() == 3; }, std::chrono::seconds(20)));
  int busy = 0;
  // Remembers which connections got their 503, so that a later round neither reads them again nor
  // counts them twice.
  std::vector<bool> answered(conns.size(), false);
  EXPECT_TRUE(testkit::eventually(
      [&] {
        for (size_t i = 0; i < conns.size(); ++i) {
          if (answered[i]) continue;
          // The short wait lets a round pass over connections that are still blocked; they are
          // tried again in the next one.
          const auto r = conns[i]->readReply(false, std::chrono::milliseconds(20));
          if (!r.has_value()) continue;
          answered[i] = true;
          EXPECT_EQ(r->status, 503) << i;
          EXPECT_EQ(r->body, "{\"error\":\"server busy\",\"ok\":false}\n") << i;
          ++busy;
        }
        return busy >= kRequests - 5;
      },
      std::chrono::seconds(20)));
  // Which requests got a thread or a queue place is worked out from the replies, since the server
  // need not take the connections in the order they were opened.
  std::vector<size_t> waiting;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!answered[i]) waiting.push_back(i);
  }
  // The polling stops at 7 or more; this makes it exactly 7, so no request with a thread or a
  // queue place was refused.
  EXPECT_EQ(busy, kRequests - 5);
  // The two queued requests must not have started, or there would be more threads than maxHandlers
  // allows.
  EXPECT_EQ(started.load(), 3);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The five remaining requests all finish: three were waiting in handlers, and the two queued
  // ones find the flag already set and do not wait.
  for (size_t i : waiting) {
    const auto r = conns[i]->readReply();
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->body, "done") << i;
  }
  // Three first handlers and two from the queue; the refused requests never reached a handler.
  EXPECT_EQ(started.load(), 5);
}

// Connections that never finish sending their request hold descriptors as
// long as idle ones: at the bound the oldest is closed for a new client.
TEST(HttpServerTest, SlowSendersMakeRoomForNewClients) {
  Limits limits;
  limits.maxConnections = 16;
  Running s(limits, [](Server& srv) {
    srv.Get("/", [](const Request&, Response& res) { res.setContent("ok", "text/plain"); });
    srv.Post("/echo", [](const Request& req, Response& res) { res.setContent(req.body, "text/plain"); });
  });
  ASSERT_GT(s.port, 0);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawConn>(s.port));
    // A header complete, a body of 1000 bytes begun.
    ASSERT_TRUE(slow.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab"));
  }
  // The limit has to be reached before the new clients arrive, otherwise they would fit in and
  // nothing would be displaced.
  ASSERT_TRUE(testkit::eventually([&] { return s.srv.connectionCount() == 16; }, std::chrono::seconds(10)));
  // The oldest slow sender goes first; after that, the idle connections
  // the new clients leave behind are taken before further slow senders.
  for (int i = 0; i < 3; ++i) {
    RawConn fresh(s.port);
    ASSERT_TRUE(fresh.send(get("/"))) << i;
    const auto r = fresh.readReply();
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->body, "ok") << i;
    // Just the first new client is sure to displace a slow sender, and that has to be the oldest.
    if (i == 0) {
      EXPECT_TRUE(slow[0]->waitClosed());
    }
  }
  // The newer slow senders are still served once their body is complete.
  ASSERT_TRUE(slow.back()->send(std::string(998, 'c')));
  const auto last = slow.back()->readReply();
  ASSERT_TRUE(last.has_value());
  // The 2 bytes sent at the start and the 998 sent now make up the announced 1000.
  EXPECT_EQ(last->body.size(), 1000u);
}

TEST(HttpServerTest, BindFailureCarriesTheSystemsReason) {
  // Holds the port for the whole test, so the second server's bind on it has to fail.
  Running first({}, [](Server&) {});
  ASSERT_GT(first.port, 0);
  Server second;
  auto bound = second.bind("127.0.0.1", first.port);
  ASSERT_FALSE(bound.ok());
  // The system's wording, through the same error mapping as the server's.
  EXPECT_EQ(bound.error().message(),
            "bind: " + boost::system::error_code(asio::error::address_in_use).message());
  // The same Server is used again after its failed bind. The address comes from a range reserved
  // for documentation, so a machine is not expected to own it.
  auto bad = second.bind("192.0.2.1", 0);
  ASSERT_FALSE(bad.ok());
  // The wording differs between systems, so the expected text comes from making the same bind
  // directly.
  EXPECT_EQ(bad.error().message(), "bind: " + bindFailure("192.0.2.1"));
}

// The request value built from a parsed head, before any guard or route.
TEST(HttpServerTest, BuildRequestFromAHead) {
  struct Case {
    std::string name, target;
    unsigned version;
    Fields fields;
    std::string path;
    Fields params;
    // The status the request is to be refused with, or 0 when it may go on to the routes.
    int refusal;
  };
  // A plus turns into a space in the query but not in the path, and the empty pair between two &
  // signs is dropped. Tab and UTF-8 bytes are allowed in header values, while NUL and DEL lead to
  // 400. The NUL row gives its length of 3 because the literal would otherwise end at the NUL. Two
  // chunked fields give 501 here, although over a connection the parser refuses them earlier with
  // 400.
  const std::vector<Case> cases = {
      {"plain", "/status", 11, {{"Host", "x"}}, "/status", {}, 0},
      {"escaped path, query", "/a%20b/c?x=1+2&&y=%26&z", 11, {}, "/a b/c", {{"x", "1 2"}, {"y", "&"}, {"z", ""}}, 0},
      {"plus stays in the path", "/a+b?k=a+b", 11, {}, "/a+b", {{"k", "a b"}}, 0},
      {"control byte in a value", "/", 11, {{"X-A", std::string("a\0b", 3)}}, "/", {}, 400},
      {"tab and UTF-8 in a value", "/", 11, {{"X-A", "a\tb \xE4\xB8\xAD"}}, "/", {}, 0},
      {"DEL in a value", "/", 11, {{"X-A", "a\x7F"}}, "/", {}, 400},
      {"chunked", "/", 11, {{"transfer-encoding", " Chunked "}}, "/", {}, 0},
      {"chunked on HTTP/1.0", "/", 10, {{"Transfer-Encoding", "chunked"}}, "/", {}, 501},
      {"gzip", "/", 11, {{"Transfer-Encoding", "gzip"}}, "/", {}, 501},
      {"two codings", "/", 11, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, "/", {}, 501},
  };
  for (const auto& c : cases) {
    const BuiltRequest b = buildRequest(RequestHead{"GET", c.target, c.version, c.fields});
    EXPECT_EQ(b.request.method, "GET") << c.name;
    EXPECT_EQ(b.request.target, c.target) << c.name;
    EXPECT_EQ(b.request.path, c.path) << c.name;
    EXPECT_EQ(b.request.params, c.params) << c.name;
    // The headers stay as they were sent, so " Chunked " keeps its spaces and letter case even
    // though it is accepted as chunked.
    EXPECT_EQ(b.request.headers, c.fields) << c.name;
    EXPECT_EQ(b.refusal.status, c.refusal) << c.name;
  }
}

// The route table alone: first match wins, a route serves its own method
// only (405 with "Allow" on a path served for others), HEAD takes the GET
// route but never runs a slow one, captures count from 0, a handler that
// throws leaves a bare 500.
TEST(HttpServerTest, RouterDispatch) {
  int slowRuns = 0;
  Router router;
  router.add("GET", "/a/*", [](const Request& req, Response& res) { res.setContent("a:" + req.matches.at(0), "t"); });
  router.add("GET", "/a/b", [](const Request&, Response& res) { res.setContent("never", "t"); });
  router.add("POST", "/a/*", [](const Request&, Response& res) { res.setContent("post", "t"); });
  router.add("POST", "/p/*/*", [](const Request& req, Response& res) {
    res.setContent(req.matches.at(0) + "," + req.matches.at(1), "t");
  });
  router.add("GET", "/slow", [&](const Request&, Response& res) {
    ++slowRuns;
    res.setContent("looked", "t");
  }, Cost::slow);
  router.add("GET", "/throw", [](const Request&, Response& res) {
    res.setContent("partial", "t");
    throw std::runtime_error("boom");
  });
  const std::string notAllowed = "{\"error\":\"method not allowed\",\"ok\":false}\n";
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::vector<std::string> matches;
    std::string allow;
    int slowRuns;
  };
  const std::vector<Case> cases = {
      {"GET", "/a/b", 200, "a:b", {"b"}, "", 0},
      {"HEAD", "/a/c", 200, "a:c", {"c"}, "", 0},
      {"POST", "/a/c", 200, "post", {"c"}, "", 0},
      {"POST", "/p/x/y", 200, "x,y", {"x", "y"}, "", 0},
      {"PUT", "/a/c", 405, notAllowed, {}, "GET, HEAD, POST", 0},
      {"GET", "/p/x/y", 405, notAllowed, {}, "POST", 0},
      {"HEAD", "/p/x/y", 405, notAllowed, {}, "POST", 0},
      {"GET", "/a", 404, "", {}, "", 0},
      {"HEAD", "/slow", 200, "", {}, "", 0},
      {"GET", "/slow", 200, "looked", {}, "", 1},
      {"GET", "/throw", 500, "", {}, "", 1},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    router.dispatch(req, res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(req.matches, c.matches) << c.method << " " << c.path;
    EXPECT_EQ(res.header("Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(slowRuns, c.slowRuns) << c.method << " " << c.path;
    EXPECT_EQ(res.lengthKnown, !(c.method == "HEAD" && c.path == "/slow")) << c.method << " " << c.path;
    if (c.status == 500) {
      EXPECT_TRUE(res.headers.empty());
    }
  }
}

// A HEAD answers as its GET would, headers and length without the body; on
// a route whose GET does outside work it answers without doing it, and with
// no length, since none is known. Another method on a served path is 405,
// before any body is read.
TEST(HttpServerTest, HeadAnswersAsGetWithoutTheSlowWork) {
  std::atomic<int> looks{0};
  Running s({}, [&](Server& srv) {
    srv.Get("/page", [](const Request&, Response& res) { res.setContent("<p>page</p>", "text/html"); });
    srv.Get("/look", [&](const Request&, Response& res) {
      ++looks;
      res.setContent("{}", "application/json");
    }, Cost::slow);
    srv.Post("/act", [](const Request&, Response& res) { res.setContent("done", "text/plain"); });
  });
  ASSERT_GT(s.port, 0);
  struct Case {
    std::string request;
    int status;
    std::string length, type, allow;
    int looks;
  };
  const std::vector<Case> cases = {
      {get("/page", "HEAD"), 200, "11", "text/html", "", 0},
      {get("/look", "HEAD"), 200, "", "", "", 0},
      {get("/act", "HEAD"), 405, "42", "application/json", "POST", 0},
      {get("/act", "GET"), 405, "42", "application/json", "POST", 0},
      {get("/page", "DELETE"), 405, "42", "application/json", "GET, HEAD", 0},
      {"PUT /page HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody", 405, "42", "application/json", "GET, HEAD",
       0},
      {get("/look"), 200, "2", "application/json", "", 1},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port);
    ASSERT_TRUE(conn.send(c.request)) << c.request;
    const bool head = c.request.rfind("HEAD", 0) == 0;
    const auto r = conn.readReply(head);
    ASSERT_TRUE(r.has_value()) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->header("Content-Length"), c.length) << c.request;
    EXPECT_EQ(r->header("Content-Type"), c.type) << c.request;
    EXPECT_EQ(r->header("Allow"), c.allow) << c.request;
    EXPECT_EQ(looks.load(), c.looks) << c.request;
    if (head) {
      // Nothing follows the head: the connection's next reply is the next
      // request's.
      ASSERT_TRUE(conn.send(get("/page"))) << c.request;
      const auto next = conn.readReply();
      ASSERT_TRUE(next.has_value()) << c.request;
      EXPECT_EQ(next->body, "<p>page</p>") << c.request;
    }
  }
}

// A chunked body whose chunk-size line or trailer never ends: the read
// buffer stops at its bound, the request is refused and the connection
// closed after a bounded number of bytes, however long the client goes on.
TEST(HttpServerTest, EndlessChunkLinesAndTrailersAreRefused) {
  std::atomic<int> handled{0};
  Running s({}, [&](Server& srv) {
    srv.Post("/echo", [&](const Request& req, Response& res) {
      ++handled;
      res.setContent(req.body, "text/plain");
    });
  });
  ASSERT_GT(s.port, 0);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, start, endless;
  };
  const std::vector<Case> cases = {
      {"chunk extension", "5;ext=", std::string(64 * 1024, 'a')},
      {"chunk size of zeros", "", std::string(64 * 1024, '0')},
      {"trailer field", "5\r\nhello\r\n0\r\nX-Trailer: ", std::string(64 * 1024, 'b')},
      {"many trailer fields", "0\r\n", [] {
         std::string many;
         while (many.size() < 64 * 1024) many += "X-T: v\r\n";
         return many;
       }()},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port);
    ASSERT_TRUE(conn.connected()) << c.name;
    // Past 256 MB the old server still read on, holding every byte.
    constexpr size_t kMax = size_t{256} << 20;
    const size_t sent = conn.streamUntilReply(head + c.start, c.endless, kMax);
    const auto reply = conn.readReply();
    ASSERT_TRUE(reply.has_value()) << c.name << " after " << sent << " bytes";
    EXPECT_TRUE(reply->status == 400 || reply->status == 431) << c.name << ": " << reply->status;
    EXPECT_EQ(reply->header("Connection"), "close") << c.name;
    // What the buffer holds, plus what the system's socket buffers took.
    EXPECT_LT(sent, size_t{32} << 20) << c.name;
    EXPECT_TRUE(conn.waitClosed()) << c.name;
  }
  EXPECT_EQ(handled.load(), 0);
}

// Slow handlers (lookups) all blocked take no more than their share of the
// threads: a quick route still answers, and the slow requests past the share
// are answered 503 at once.
TEST(HttpServerTest, SlowRoutesLeaveRoomForQuickOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  Limits limits;
  limits.residentHandlers = 1;
  limits.maxHandlers = 4;
  limits.maxQueuedRequests = 4;
  limits.maxSlowHandlers = 2;
  Running s(limits, [&](Server& srv) {
    srv.Get("/look", [&](const Request&, Response& res) {
      ++started;
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
      res.setContent("looked", "text/plain");
    }, Cost::slow);
    srv.Get("/status", [](const Request&, Response& res) { res.setContent("ok", "text/plain"); });
  });
  ASSERT_GT(s.port, 0);
  constexpr int kSlow = 12;
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConn>(s.port));
    ASSERT_TRUE(slow.back()->send(get("/look")));
  }
  ASSERT_TRUE(testkit::eventually([&] { return started.load() == 2; }, std::chrono::seconds(20)));
  int busy = 0;
  std::vector<bool> answered(slow.size(), false);
  EXPECT_TRUE(testkit::eventually(
      [&] {
        for (size_t i = 0; i < slow.size(); ++i) {
          if (answered[i]) continue;
          const auto r = slow[i]->readReply(false, std::chrono::milliseconds(20));
          if (!r.has_value()) continue;
          answered[i] = true;
          EXPECT_EQ(r->status, 503) << i;
          ++busy;
        }
        return busy >= kSlow - 2;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(busy, kSlow - 2);
  // Quick requests at once, as many as the threads and the queue left
  // hold, while both slow ones still block.
  std::vector<std::unique_ptr<RawConn>> quick;
  for (int i = 0; i < 4; ++i) {
    quick.push_back(std::make_unique<RawConn>(s.port));
    ASSERT_TRUE(quick.back()->send(get("/status")));
  }
  for (auto& q : quick) {
    const auto r = q->readReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(started.load(), 2);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (size_t i = 0; i < slow.size(); ++i) {
    if (answered[i]) continue;
    const auto r = slow[i]->readReply();
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->body, "looked") << i;
  }
}

TEST(HttpServerTest, PercentDecoding) {
  struct Case {
    std::string in;
    bool plus;
    std::string out;
  };
  // An incomplete or invalid escape stays as written instead of failing, so "%41%" becomes "A%".
  // Hexadecimal digits work in either letter case, and a plus becomes a space just when the flag
  // asks for it.
  const std::vector<Case> cases = {
      {"a%20b", false, "a b"}, {"a+b", false, "a+b"},  {"a+b", true, "a b"},   {"%2f%2F", false, "//"},
      {"%", false, "%"},       {"%4", false, "%4"},    {"%zz", false, "%zz"},  {"%41%", false, "A%"},
      {"%e4%b8%ad", true, "\xe4\xb8\xad"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in, c.plus), c.out) << c.in;
}

}  // namespace
}  // namespace orv::agent::http
