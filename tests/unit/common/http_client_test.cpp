#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "common/http_client.hpp"
#include "testkit.hpp"

namespace orv::http {
namespace {

// A real HTTP server on a free loopback port, stopped by the destructor.
struct TestServer {
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  TestServer() {
    srv.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.get_header_value("Authorization"), "text/plain");
    });
    srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nothing here", "text/plain");
    });
    srv.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("part", 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sink.done();
        return true;
      });
    });
    srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    EXPECT_TRUE(testkit::eventually([this] { return srv.is_running(); }, std::chrono::seconds(10),
                                    std::chrono::milliseconds(1)));
  }
  ~TestServer() {
    srv.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST(HttpClientTest, StatusBodyHeadersRedirects) {
  TestServer s;
  Request r;
  r.url = s.url("/ok");
  r.headers = {{"Authorization", "Bearer t"}};
  auto ok = send(r);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->statusText, "200 OK");
  EXPECT_EQ(ok->body, "hello Bearer t");

  r.url = s.url("/missing");
  auto missing = send(r);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->statusText, "404 Not Found");
  EXPECT_EQ(missing->body, "nothing here");

  r.url = s.url("/redirect");
  auto redirected = send(r);
  ASSERT_TRUE(redirected.ok());
  EXPECT_EQ(redirected->status, 200);
  EXPECT_EQ(redirected->statusText, "200 OK");

  Request post;
  post.method = "POST";
  post.url = s.url("/echo");
  post.body = R"({"a":1})";
  auto echoed = send(post);
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(echoed->body, R"(POST:{"a":1})");
}

TEST(HttpClientTest, FailuresAndDeadline) {
  TestServer s;
  Request r;
  r.url = "http://127.0.0.1:1/";  // nothing listens on port 1
  auto refused = send(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("GET \"http://127.0.0.1:1/\": "), std::string::npos);

  r.url = "::not a url";
  EXPECT_FALSE(send(r).ok());

  r.url = s.url("/slow");
  r.timeout = std::chrono::milliseconds(500);
  auto slow = send(r);
  ASSERT_TRUE(slow.ok());  // the status arrived; the body ran out of time
  EXPECT_EQ(slow->status, 200);
  EXPECT_TRUE(slow->bodyError);
}

TEST(HttpClientTest, StreamingSinkAndAbort) {
  TestServer s;
  std::string streamed;
  Request r;
  r.url = s.url("/ok");
  r.onBody = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto res = send(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(streamed, "hello ");
  EXPECT_TRUE(res->body.empty());

  r.onStatus = [](long status) { return status == 200; };
  r.url = s.url("/missing");
  streamed.clear();
  auto rejected = send(r);
  ASSERT_TRUE(rejected.ok());
  EXPECT_EQ(rejected->status, 404);
  EXPECT_TRUE(rejected->bodyError);
  EXPECT_TRUE(streamed.empty());
}

}  // namespace
}  // namespace orv::http
