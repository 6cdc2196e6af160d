#pragma once
// Building a request value from a head as the HTTP parser took it apart:
// the decoded path and query, and the refusals no route could change. Pure
// (no I/O, no state), so it is tested by tables and fuzzed
// (fuzz/agent_request.cpp).
#include <string>
#include <string_view>

#include "agent/http_message.hpp"

namespace orv::agent::http {

struct RequestHead {
  std::string_view method;
  std::string_view target;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Fields fields;
};

// Why a request is answered without a handler and its connection closed;
// status 0: no reason.
struct Refusal {
  int status = 0;
  std::string message;
  explicit operator bool() const { return status != 0; }
};

struct BuiltRequest {
  Request request;  // method, target, decoded path and query, header fields
  Refusal refusal;
};

// Refuses a head that cannot be served whatever the route: a control byte
// in a field value (400), a body framed by a transfer coding other than
// chunked (501). The request is filled in either way.
BuiltRequest buildRequest(RequestHead head);

// Decodes %XX escapes; `plusIsSpace` for query text.
std::string percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace orv::agent::http
