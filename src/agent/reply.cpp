/*
 * Turns a JSON value into a complete HTTP reply. Both writeJSON overloads go through one template,
 * and writeError goes through writeJSON, so successes and failures leave with the same framing.
 */
#include "agent/reply.hpp"

namespace orv::agent {
namespace {
template <class J>
void writeAny(http::Response& res, int status, const J& v) {
  res.status = status;
  std::string body = json::dump(v);
  body.push_back('\n');
  res.setContent(std::move(body), "application/json");
}
}  // namespace

void writeJSON(http::Response& res, int status, const json::Value& v) { writeAny(res, status, v); }
void writeJSON(http::Response& res, int status, const json::Ordered& v) { writeAny(res, status, v); }

void writeError(http::Response& res, int status, const std::string& message) {
  writeJSON(res, status, json::Value{{"ok", false}, {"error", message}});
}

}  // namespace orv::agent
