// What the agent's HTTP server makes of a request head before any handler:
// the request value built from it (decoded path and query, the refusals that
// come before the guard) and the route matching. The input is a request target, then header fields one
// a line ("name: value"); its first byte picks the HTTP version.
//
// Whatever the input: the work is linear in it (a path of any length is
// matched without recursion), a head is accepted only with no transfer
// coding or exactly one "chunked" on HTTP/1.1 and with no control byte in a
// field value, and a matched route's wildcards took whole non-empty segments
// that put back together give the path.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/http_request.hpp"
#include "agent/http_router.hpp"
#include "fuzz_check.hpp"

using namespace orv;
using namespace orv::agent::http;

namespace {

// The agent's own routes.
const char* const kPatterns[] = {
    "/connect",
    "/disconnect",
    "/egress",
    "/status",
    "/social/accounts",
    "/social/accounts/*",
    "/social/accounts/*/open",
    "/social/accounts/*/close",
    "/social/accounts/*/egress",
    "/social/status",
};

bool controlFree(std::string_view v) {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string lower(std::string_view v, bool trim) {
  while (trim && !v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (trim && !v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void checkRoutes(const std::string& path) {
  for (const char* pattern : kPatterns) {
    std::vector<std::string> captures;
    if (!PathPattern(pattern).match(path, captures)) continue;
    std::string rebuilt;
    size_t next = 0;
    for (std::string_view p = pattern; !p.empty();) {
      const size_t star = p.find('*');
      rebuilt += p.substr(0, star);
      if (star == std::string_view::npos) break;
      FUZZ_CHECK(next < captures.size());
      const std::string& seg = captures[next++];
      FUZZ_CHECK(!seg.empty() && seg.find('/') == std::string::npos);
      rebuilt += seg;
      p.remove_prefix(star + 1);
    }
    FUZZ_CHECK(next == captures.size());
    FUZZ_CHECK(rebuilt == path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned version = data[0] % 2 == 0 ? 11 : 10;
  std::string_view text = fuzz::asText(data + 1, size - 1);
  const size_t eol = text.find('\n');
  const std::string_view target = text.substr(0, eol);
  Fields fields;
  size_t codings = 0;
  std::string coding;
  bool clean = true;
  for (text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1); !text.empty();) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    clean = clean && controlFree(fields.back().second);
    if (lower(fields.back().first, false) == "transfer-encoding") {
      ++codings;
      coding = lower(fields.back().second, true);
    }
  }

  const BuiltRequest built = buildRequest(RequestHead{"GET", target, version, fields});
  const Request& req = built.request;
  const Refusal& refusal = built.refusal;
  FUZZ_CHECK(req.target == target);
  FUZZ_CHECK(req.path.size() <= target.size());
  FUZZ_CHECK(req.path == percentDecode(target.substr(0, target.find('?')), false));
  FUZZ_CHECK(req.headers == fields);
  const bool framed = codings == 0 || (codings == 1 && coding == "chunked" && version == 11);
  if (!clean) {
    FUZZ_CHECK(refusal.status == 400);
  } else if (!framed) {
    FUZZ_CHECK(refusal.status == 501);
  } else {
    FUZZ_CHECK(!refusal);
  }
  checkRoutes(req.path);
  // The target itself as a path: as long as the input.
  checkRoutes(std::string(target));
  return 0;
}
