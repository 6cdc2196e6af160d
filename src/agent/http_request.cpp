#include "agent/http_request.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>

namespace orv::agent::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text bytes of a field value: visible characters, blanks, tabs and
// anything past ASCII. A NUL or another control byte would end the value
// early for one reader and not for another, so the request is refused.
bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Transfer-Encoding, when present, must be exactly one "chunked" (any
// letter case) on an HTTP/1.1 request: that is the one coding this server
// decodes; RFC 9112 has a request with any other refused and the connection
// closed.
bool framingSupported(const Fields& fields, unsigned version) {
  size_t count = 0;
  bool chunked = false;
  for (const auto& [name, value] : fields) {
    if (!boost::beast::iequals(name, "Transfer-Encoding")) continue;
    ++count;
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    chunked = boost::beast::iequals(v, "chunked");
  }
  return count == 0 || (count == 1 && chunked && version == 11);
}

Fields parseQuery(std::string_view q) {
  Fields out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string key = percentDecode(part.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1), true);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

BuiltRequest buildRequest(RequestHead head) {
  BuiltRequest out;
  Request& req = out.request;
  req.method = std::string(head.method);
  req.target = std::string(head.target);
  const size_t q = head.target.find('?');
  req.path = percentDecode(head.target.substr(0, q), false);
  if (q != std::string_view::npos) req.params = parseQuery(head.target.substr(q + 1));
  req.headers = std::move(head.fields);
  if (!std::all_of(req.headers.begin(), req.headers.end(), [](const auto& f) { return validFieldValue(f.second); })) {
    out.refusal = {400, "invalid header value"};
  } else if (!framingSupported(req.headers, head.version)) {
    // A body framed by a coding this server does not decode would be read
    // as the next request.
    out.refusal = {501, "transfer encoding not implemented"};
  }
  return out;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace orv::agent::http
