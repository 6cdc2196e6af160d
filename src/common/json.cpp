/*
 * Wraps nlohmann::json so that parse failures come back as Errors instead of exceptions and dumped
 * text has its markup characters escaped. parseFirst reads one value, parseObject adds the demand
 * for an object, and the readField overloads fetch members through findMember. A reader assigns
 * `out` after its checks have passed, so a failed read leaves the caller's value alone.
 */
#include "common/json.hpp"

#include <fmt/format.h>

#include <limits>
#include <sstream>

#include "common/text.hpp"

namespace orv::json {
namespace {

// The dumped text only holds < > & and the U+2028/2029 bytes inside strings,
// so a plain substitution over the whole text is safe.
std::string escapeDumped(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // In UTF-8, U+2028 is E2 80 A8 and U+2029 is E2 80 A9. Adding 2 to i, plus the loop's own
      // step, passes all three bytes.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <class J>
std::string dumpAny(const J& v, int indent) {
  // The false keeps non-ASCII text as raw UTF-8, the form escapeDumped looks for. The replace
  // handler substitutes invalid bytes where the default would throw.
  return escapeDumped(v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

const char* typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::null: return "null";
    // Signed, unsigned and floating-point values all end here.
    default: return "number";
  }
}

Error typeError(std::string_view key, const Value& v, std::string_view want) {
  return Error::make(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}",
                                 typeName(v), key, want));
}

}  // namespace

std::string dump(const Value& v, int indent) { return dumpAny(v, indent); }
std::string dump(const Ordered& v, int indent) { return dumpAny(v, indent); }

namespace {

std::string parseErrorMessage(const nlohmann::json::exception& e) {
  std::string msg = e.what();
  // Cuts the library's "[json.exception.parse_error.101] " kind of prefix; a text of another shape
  // stays whole.
  if (const auto pos = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && pos != std::string::npos) {
    msg = msg.substr(pos + 2);
  }
  return msg;
}

}  // namespace

Result<Value> parseFirst(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // Caught before parsing, so that blank input gives the plain "EOF" and not the parser's own
  // message.
  if (i == text.size()) return Error::make("EOF");
  try {
    // Extraction from a stream stops after one value, where Value::parse would reject the rest:
    // `{"a":1} x` yields the object.
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return Error::make(parseErrorMessage(e));
  }
}

Result<Value> parseFirst(std::istream& in) {
  // Leading JSON white space, then EOF when nothing else is left.
  for (;;) {
    // peek leaves the first byte that is not white space in the stream for the parser.
    const auto c = in.peek();
    if (c == std::char_traits<char>::eof()) return Error::make("EOF");
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    in.get();
  }
  try {
    Value v;
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return Error::make(parseErrorMessage(e));
  }
}

const Value* findMember(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Value keeps its keys sorted, so among several case variants the lowest in byte order wins: for
  // "id", "ID" is found before "Id". The returned pointer refers into obj and lasts as long as
  // that member does.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Error expectObject(const Value& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return Error::make(fmt::format("json: cannot unmarshal {} into value of type {}", typeName(v), what));
}

namespace {

Result<Value> objectOrEmpty(Result<Value> v, std::string_view what) {
  // A parse error passes through unchanged; `what` appears just in the message for a wrong type.
  if (!v) return v;
  if (Error e = expectObject(*v, what)) return e;
  if (v->is_null()) return Value::object();
  return v;
}

}  // namespace

Result<Value> parseObject(std::string_view text, std::string_view what) {
  return objectOrEmpty(parseFirst(text), what);
}

Result<Value> parseObject(std::istream& in, std::string_view what) { return objectOrEmpty(parseFirst(in), what); }

Error readField(const Value& obj, std::string_view key, std::string& out) {
  const Value* m = findMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return typeError(key, *m, "string");
  out = m->get<std::string>();
  return {};
}

Error readField(const Value& obj, std::string_view key, bool& out) {
  const Value* m = findMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_boolean()) return typeError(key, *m, "bool");
  out = m->get<bool>();
  return {};
}

Error readField(const Value& obj, std::string_view key, int64_t& out) {
  const Value* m = findMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  // The parser stores non-negative integers as unsigned, so the range is tested before the cast:
  // 9223372036854775808 is an error, one less is accepted.
  if (m->is_number_unsigned()) {
    const auto u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return typeError(key, *m, "int64");
    out = static_cast<int64_t>(u);
    return {};
  }
  // Rejects floating-point numbers, 1.0 included.
  if (!m->is_number_integer()) return typeError(key, *m, "int64");
  out = m->get<int64_t>();
  return {};
}

Error readField(const Value& obj, std::string_view key, int& out) {
  // Starts from the current value, so an absent or null member writes the same number back.
  int64_t v = out;
  if (Error e = readField(obj, key, v)) return e;
  // 3000000000 fits int64_t but not a 32-bit int.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return Error::make(fmt::format("json: number out of range for field \"{}\"", key));
  }
  out = static_cast<int>(v);
  return {};
}

Error readField(const Value& obj, std::string_view key, std::vector<std::string>& out) {
  const Value* m = findMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_array()) return typeError(key, *m, "[]string");
  // Collected aside, so a wrong item halfway leaves `out` as it was; on success the old content is
  // replaced, not extended.
  std::vector<std::string> items;
  items.reserve(m->size());
  for (const auto& item : *m) {
    if (item.is_null()) {
      // A null item keeps its place as an empty string, so later items do not shift.
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return typeError(key, item, "string");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

}  // namespace orv::json
