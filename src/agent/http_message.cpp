/*
 * Gives handlers lookups over plain vectors of name and value pairs, which keep their order and
 * may hold duplicates. Header lookups share one linear search that ignores letter case, while
 * parameter lookups compare exactly.
 */
#include "agent/http_message.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>

namespace orv::agent::http {
namespace {

// The pointer goes into `fields` and is valid only until that vector changes.
const std::pair<std::string, std::string>* findField(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (boost::beast::iequals(f.first, name)) return &f;
  }
  return nullptr;
}

}  // namespace

bool Request::hasHeader(std::string_view name) const { return findField(headers, name) != nullptr; }

std::string Request::header(std::string_view name) const {
  const auto* f = findField(headers, name);
  return f != nullptr ? f->second : std::string();
}

bool Request::hasParam(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

// For "a=1&a=2" this gives "1"; an absent name and an empty value read alike, and hasParam tells
// them apart.
std::string Request::param(std::string_view name) const {
  for (const auto& p : params) {
    if (p.first == name) return p.second;
  }
  return {};
}

// The new field goes to the end, so a replaced header loses its place.
void Response::setHeader(std::string_view name, std::string value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& f) { return boost::beast::iequals(f.first, name); }),
                headers.end());
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  const auto* f = findField(headers, name);
  return f != nullptr ? f->second : std::string();
}

void Response::setContent(std::string content, std::string_view contentType) {
  body = std::move(content);
  setHeader("Content-Type", std::string(contentType));
}

}  // namespace orv::agent::http
