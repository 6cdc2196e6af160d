/*
 * Runs the HTTP client's send against a real loopback server and checks what a caller gets back:
 * status, body, redirects, size limits, streaming and deadlines. The tests fill a Request with a
 * URL of the server and look at the Result. A failed Result means that no response was obtained,
 * while trouble after the status arrived is put in the response's bodyError, so the two are
 * checked apart. The last test adds a TLS server and a helper program to compare two builds of the
 * client.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "common/http_client.hpp"
#include "platform/process.hpp"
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
    // Sends four bytes and then holds the body open for 1.5 s. A client with a 500 ms deadline
    // therefore has the status when its time runs out, but not the whole body.
    srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("part", 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sink.done();
        return true;
      });
    });
    // n bytes, with "gzip" sent compressed.
    srv.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      const std::string content(std::stoul(req.get_param_value("n")), 'z');
      if (req.has_param("gzip")) res.set_header("Content-Encoding", "gzip");
      res.set_content(req.has_param("gzip") ? testkit::gzipped(content) : content, "application/octet-stream");
    });
    srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    // Binding here, before the thread starts, fixes the port, so url() already gives the right
    // address when the constructor returns.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    // Waits for the accept loop, so that a test's first request is served and the destructor's
    // stop() finds a running server to end.
    EXPECT_TRUE(testkit::eventually([this] { return srv.is_running(); }, std::chrono::seconds(10),
                                    std::chrono::milliseconds(1)));
  }
  ~TestServer() {
    // The stop has to come first: the thread sits in the accept loop, and join() would wait for it
    // without end.
    srv.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// The body bound counts what the server meant, after decompression: a few
// KiB of gzip never unpack past it.
TEST(HttpClientTest, BodyIsBoundedAfterDecompression) {
  TestServer s;
  struct Case {
    std::string name;
    size_t size;
    bool gzip;
    size_t max;
    bool tooLarge;
  };
  // The bound is inclusive: 1024 bytes pass a bound of 1024 and 1025 do not. A bound of 0 means
  // none, as the 3 MiB case shows.
  const std::vector<Case> cases = {
      {"plain under", 1000, false, 1024, false},
      {"plain at", 1024, false, 1024, false},
      {"plain over", 1025, false, 1024, true},
      {"gzip at", 1 << 20, true, 1 << 20, false},
      {"gzip bomb", 64 << 20, true, 1 << 20, true},
      {"no bound", 3 << 20, true, 0, false},
  };
  for (const auto& c : cases) {
    const std::string path = "/bytes?n=" + std::to_string(c.size) + (c.gzip ? "&gzip" : "");
    // The bound has to hold both for a body collected in the response and for one handed to onBody
    // piece by piece, so each case runs in both ways.
    for (const bool sink : {false, true}) {
      Request r;
      r.url = s.url(path);
      r.maxBody = c.max;
      std::string sunk;
      if (sink) r.onBody = [&](std::string_view chunk) { return sunk.append(chunk), true; };
      auto res = send(r);
      // A body that is too large is not a failed Result; the excess shows in tooLarge and
      // bodyError.
      ASSERT_TRUE(res.ok()) << c.name;
      const std::string& body = sink ? sunk : res->body;
      EXPECT_EQ(res->tooLarge, c.tooLarge) << c.name << " sink=" << sink;
      // The body is cut at the bound, not dropped: "plain over" still delivers 1024 of its 1025
      // bytes, and the sink never sees the last one.
      EXPECT_EQ(body.size(), c.tooLarge ? c.max : c.size) << c.name << " sink=" << sink;
      EXPECT_EQ(res->bodyError.message(),
                c.tooLarge ? "document larger than " + std::to_string(c.max) + " bytes" : std::string("<nil>"))
          << c.name << " sink=" << sink;
    }
  }
}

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

  // The server answers with a redirect to /ok. The 200 shows that the client followed it and
  // reports the last response, not the first.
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
  // The message names the method and the quoted URL before the cause.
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
  // With onBody set the text goes to the sink, and the response's own body stays empty. The
  // greeting ends after its blank because this request has no Authorization header.
  EXPECT_TRUE(res->body.empty());

  // onStatus decides before the body is passed on. Returning false for the 404 leaves a successful
  // Result with its status, sets bodyError and keeps "nothing here" from the sink.
  r.onStatus = [](long status) { return status == 200; };
  r.url = s.url("/missing");
  streamed.clear();
  auto rejected = send(r);
  ASSERT_TRUE(rejected.ok());
  EXPECT_EQ(rejected->status, 404);
  EXPECT_TRUE(rejected->bodyError);
  EXPECT_TRUE(streamed.empty());
}

// CURL_CA_BUNDLE names the authority the client trusts only in test builds:
// this program trusts it, the client compiled without the hook does not.
TEST(HttpClientTest, TestAuthorityIsTrustedOnlyWithTheTestHook) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  GTEST_SKIP() << "no HTTPS test server on this system (the test server's TLS is OpenSSL's)";
#else
  testkit::TempDir dir;
  const auto certs = testkit::makeTestCertificates(dir.str(), "IP:127.0.0.1");
  ASSERT_TRUE(certs) << "openssl could not make the test certificates";
  httplib::SSLServer srv(certs->certFile.c_str(), certs->keyFile.c_str());
  srv.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  const int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serve([&] { srv.listen_after_bind(); });
  // Ends the server on an early return from a failed ASSERT too; destroying a thread that was not
  // joined would terminate the whole test program. It is declared after the server and the thread,
  // so it is destroyed before them.
  struct Stop {
    httplib::SSLServer& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{srv, serve};
  ASSERT_TRUE(testkit::eventually([&] { return srv.is_running(); }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(1)));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/ok";
  // Stays set to the end of the test, so it is still in place when the helper program is started
  // below.
  testkit::ScopedEnv trust("CURL_CA_BUNDLE", certs->caFile);

  Request r;
  r.url = url;
  r.timeout = std::chrono::seconds(10);
  auto hooked = send(r);
  ASSERT_TRUE(hooked.ok()) << hooked.error().message();
  EXPECT_EQ(hooked->status, 200);
  EXPECT_EQ(hooked->body, "secret");

  platform::ProcessSpec spec;
  spec.program = testkit::testProgram("orv-test-https-fetch");
  spec.args = {url};
  spec.out = platform::Stdio::appendFile;
  spec.outFile = dir.str("fetch.out");
  auto started = platform::Process::start(spec);
  ASSERT_TRUE(started.ok()) << started.error().message();
  platform::ProcessGuard release(std::move(*started));
  const auto end = release->waitFor(std::chrono::seconds(30));
  ASSERT_TRUE(end.has_value()) << "the fetch did not end";
  const std::string out = testkit::readAll(dir.str("fetch.out"));
  // The helper also exits with 1 for a status other than 200, so the code alone proves little; the
  // two checks of its output show that the certificate was what stopped it.
  EXPECT_EQ(end->code, 1) << out;
  EXPECT_NE(out.find("error: GET \"" + url + "\": "), std::string::npos) << out;
  EXPECT_NE(out.find("certificate"), std::string::npos) << out;
#endif
}

}  // namespace
}  // namespace orv::http
