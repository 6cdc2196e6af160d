// The guard's decisions and the taskkill result reading.
#include <gtest/gtest.h>

#include "agent/guard.hpp"
#include "agent/tunnel.hpp"
#include "platform/taskkill.hpp"

namespace orv::agent {
namespace {

// Tables of inputs and expected answers are run through the guard's checks and through two helpers
// for the Windows taskkill tool. The origin and host checks are first called alone; then whole
// requests go through guardRequest, where the verdict and the response are read together. The
// tests share no state and need no server or process. Rows are checked with EXPECT, so one failing
// row does not hide those after it, and the streamed text tells which row failed.
TEST(GuardTest, AllowedOrigins) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"moz-extension://0d6c-4a1e", true},
      {"null", false},
      {"NULL", false},
      {"http://127.0.0.1:1081", false},
      {"https://example.com", false},
      {"chrome-extension://abc", false},
      {"MOZ-EXTENSION://abc", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(allowedOrigin(origin), ok) << origin;
}

TEST(GuardTest, AllowedHosts) {
  struct Case {
    std::string host;
    std::string listen;
    int port;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", "127.0.0.1:1081", 1081, true},
      {"127.0.0.1:1081", "127.0.0.1:1081", 1081, true},
      {"localhost:1081", "127.0.0.1:1081", 1081, true},
      {"LOCALHOST:1081", "127.0.0.1:1081", 1081, true},
      {"[::1]:1081", "127.0.0.1:1081", 1081, true},
      {"127.0.0.1:1082", "127.0.0.1:1081", 1081, false},
      {"127.0.0.1", "127.0.0.1:1081", 1081, false},
      {"127.0.0.1", "127.0.0.1:80", 80, true},
      {"evil.example:1081", "127.0.0.1:1081", 1081, false},
      {"127.0.0.1.evil.example:1081", "127.0.0.1:1081", 1081, false},
      {"10.0.0.5:1081", "10.0.0.5:1081", 1081, true},
      {"10.0.0.5:1081", "127.0.0.1:1081", 1081, false},
      {"127.0.0.1:40000", "127.0.0.1:0", 40000, true},
      {"127.0.0.1:x", "127.0.0.1:1081", 1081, false},
      {"[::1]", "127.0.0.1:80", 80, true},
      {"[localhost}", "127.0.0.1:80", 80, false},
      {"[", "127.0.0.1:80", 80, false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedHost(c.host, c.listen, c.port), c.ok) << c.host << " / " << c.listen;
}

TEST(GuardTest, OwnOrigins) {
  // Scheme, host and port must all match exactly. Even a trailing slash fails, as an Origin header
  // carries no path.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:1081", true},
      {"http://localhost:1081", true},
      {"http://[::1]:1081", true},
      {"https://127.0.0.1:1081", false},
      {"http://127.0.0.1:1082", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:1081/", false},
      {"http://127.0.0.1:1081.evil.example", false},
      {"http://evil.example:1081", false},
      {"http://", false},
      {"null", false},
      {"", false},
      {"moz-extension://0d6c-4a1e", false},
  };
  for (const auto& [origin, own] : cases) EXPECT_EQ(ownOrigin(origin, "127.0.0.1:1081", 1081), own) << origin;
}

// What a browser says of the page behind a request, in Fetch Metadata, and
// who is let through: a page of another site never (even without an Origin,
// as a no-cors GET or HEAD, an image or a link sends none), an extension by
// its Origin, the agent's own pages and the user's own navigation, and local
// programs, which send no such header. Firefox sends, for an extension with
// access to the agent's address, "same-origin" and no Origin on its GETs and
// its moz-extension Origin on the others; for one without, "cross-site" and
// its Origin on every request, preflights too.
TEST(GuardTest, PagesOfAnotherSiteAreRefused) {
  const GuardConfig cfg{"", "127.0.0.1:1081", 1081, "page-token"};
  struct Case {
    std::string name, method, site, origin, pageToken;
    int status;  // 0: on to the router
  };
  // In "own origin, another site" both the Origin and the page token are right and the answer is
  // still 403: the cross-site header outweighs them. An extension's preflight is answered by the
  // guard itself with 204.
  const std::vector<Case> cases = {
      {"local program", "GET", "", "", "", 0},
      {"no-cors GET of another site", "GET", "cross-site", "", "", 403},
      {"no-cors HEAD of another site", "HEAD", "cross-site", "", "", 403},
      {"no-cors GET from another port", "GET", "same-site", "", "", 403},
      {"header in upper case", "GET", "Cross-Site", "", "", 403},
      {"POST of another site", "POST", "cross-site", "http://127.0.0.2:8000", "", 403},
      {"preflight of another site", "OPTIONS", "cross-site", "", "", 403},
      {"extension without access", "GET", "cross-site", "moz-extension://0d6c", "", 0},
      {"extension without access, PUT", "PUT", "cross-site", "moz-extension://0d6c", "", 0},
      {"extension with access, POST", "POST", "same-origin", "moz-extension://0d6c", "", 0},
      {"extension preflight", "OPTIONS", "cross-site", "moz-extension://0d6c", "", 204},
      {"own page or extension with access, GET", "GET", "same-origin", "", "", 0},
      {"own page POST", "POST", "same-origin", "http://127.0.0.1:1081", "page-token", 0},
      {"own origin, another site", "POST", "cross-site", "http://127.0.0.1:1081", "page-token", 403},
      {"typed by the user", "GET", "none", "", "", 0},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.path = "/egress";
    // The Host matches cfg, so no row is decided by the host check.
    req.headers = {{"Host", "127.0.0.1:1081"}};
    // An empty column leaves the header out instead of sending it blank, as a local program would.
    if (!c.site.empty()) req.headers.emplace_back("Sec-Fetch-Site", c.site);
    if (!c.origin.empty()) req.headers.emplace_back("Origin", c.origin);
    if (!c.pageToken.empty()) req.headers.emplace_back("X-Orv-Page", c.pageToken);
    http::Response res;
    const http::Verdict v = guardRequest(cfg, req, res);
    // The response status counts only when the guard handled the request; otherwise 0 stands for
    // passing it on.
    EXPECT_EQ(v == http::Verdict::handled ? res.status : 0, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(res.body, "{\"error\":\"forbidden origin\",\"ok\":false}\n") << c.name;
      // With this header on a refusal, a browser could let the foreign page read the reply.
      EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "") << c.name;
    }
  }
}

TEST(TaskkillTest, NormalizesTheToolsResults) {
  const Error exit128 = Error::make("exit status 128");
  const Error exit1 = Error::make("exit status 1");
  struct Case {
    Error err;
    std::string out;
    std::string image;
    std::string want;  // empty: none
  };
  // Exit status 128 with the image name in the output counts as success, ignoring letter case and
  // spaces around the name; the same text with status 1 stays an error. Kept errors join the
  // status and the trimmed output with ": ", which remains even when the output is empty.
  const std::vector<Case> cases = {
      {Error(), "SUCCESS: ended", "hysteria.exe", ""},
      {exit128, "ERROR: The process \"hysteria.exe\" not found.\r\n", "hysteria.exe", ""},
      {exit1, "\xE9\x94\x99\xE8\xAF\xAF: \xE6\xB2\xA1\xE6\x9C\x89\xE6\x89\xBE\xE5\x88\xB0\xE8\xBF\x9B\xE7\xA8\x8B", "x",
       ""},
      {exit1, "\xE4\xBF\xA1\xE6\x81\xAF: \xE6\xB2\xA1\xE6\x9C\x89\xE8\xBF\x90\xE8\xA1\x8C\xE7\x9A\x84\xE5\xAE\x9E\xE4\xBE\x8B",
       "x", ""},
      {exit128, "  ERROR: HY2.EXE is gone  ", " hy2.exe ", ""},
      {exit1, "ERROR: HY2.EXE is gone", "hy2.exe", "exit status 1: ERROR: HY2.EXE is gone"},
      {exit1, "\n Access is denied. \n", "hysteria.exe", "exit status 1: Access is denied."},
      {Error::make("exec: \"taskkill\": executable file not found"), "", "hysteria.exe",
       "exec: \"taskkill\": executable file not found: "},
  };
  for (const auto& c : cases) {
    const Error got = platform::normalizeTaskkillError(c.err, c.out, c.image);
    EXPECT_EQ(got ? got.message() : std::string(), c.want) << c.out;
  }
}

// Both kinds of slash are cut on whatever system runs the test, and a bare name comes back
// unchanged.
TEST(TaskkillTest, ImageNameIsTheFileNamePart) {
  EXPECT_EQ(imageNameOf("C:\\t\\hy2.exe"), "hy2.exe");
  EXPECT_EQ(imageNameOf("/opt/bin/hysteria"), "hysteria");
  EXPECT_EQ(imageNameOf("hysteria.exe"), "hysteria.exe");
}

}  // namespace
}  // namespace orv::agent
