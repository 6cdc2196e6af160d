#pragma once
// JSON replies of the local API: one object with boolean "ok"; failures add
// "error". Maps are written with sorted keys, records in field order.
#include "agent/http_message.hpp"

#include <string>

#include "common/json.hpp"

namespace orv::agent {

// Sets Content-Type application/json, the status, and the compact encoding
// of `v` followed by one newline.
void writeJSON(http::Response& res, int status, const json::Value& v);
void writeJSON(http::Response& res, int status, const json::Ordered& v);

// {"error": message, "ok": false}
void writeError(http::Response& res, int status, const std::string& message);

}  // namespace orv::agent
